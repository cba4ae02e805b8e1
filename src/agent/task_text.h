// Text helpers of the agent's task: Unicode lower case, UTF-16, SHA-1.
// Free of third-party libraries so the task code builds everywhere.
#pragma once

#include <string>
#include <string_view>

namespace lumvale {

// Lower-cases UTF-8 text code point by code point with the Unicode simple
// lower-case mapping (UnicodeData, all scripts). Bytes that are not valid
// UTF-8 pass through unchanged.
std::string utf8_to_lower(std::string_view text);

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// SHA-1 of the bytes, as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);

}  // namespace lumvale
