// Helpers shared by the Win32 implementation files of the platform layer
// (win.cpp and the *_win.cpp files). Nothing outside src/platform uses them.
#pragma once

#include <string>
#include <string_view>

namespace lumvale::win {

// UTF-8 <-> UTF-16. Invalid input is replaced, never rejected.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's own text for a GetLastError() code, trimmed, in UTF-8.
std::string error_message(unsigned long code);

}  // namespace lumvale::win
