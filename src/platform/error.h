// Failure types shared by every layer. Messages are the Russian text the
// user sees; the role at the top decides how to show them.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace lumvale {

// A plain failure with a message.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The text a player is shown for `error`: always Russian. The program's own
// failures (Error) keep their message; one of the C++ library's (a file-system
// or system error, memory) gets a Russian sentence, with the system's own
// description after a colon.
std::string error_text(const std::exception& error);

// What a system error code says, in Russian ("нет доступа", "на диске нет
// места", ...): the C++ library's own message() is English on Windows.
// Codes without a sentence of their own read "системная ошибка N: ..."
// with the system's text.
std::string error_code_text(const std::error_code& code);

}  // namespace lumvale
