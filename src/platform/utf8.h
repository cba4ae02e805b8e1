// UTF-8 decoding and encoding, plain C++ for every platform. Decoding is
// strict: overlong forms, surrogates, values above U+10FFFF and truncated
// sequences are ill-formed; each caller decides what to do with them.
// Also the ASCII-only lower case of names and keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumvale {

// Byte length of the well-formed sequence at `pos`, its code point stored in
// `cp`; 0 when the bytes there are ill-formed or `pos` is at the end.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// Appends the encoding of `cp` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Offset of the first ill-formed sequence, or npos when `text` is all UTF-8.
std::size_t find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

// UTF-8 to UTF-16 code units; each ill-formed byte becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// `text` with A-Z lowered; every other byte, UTF-8 ones included, kept as is
// (whatever the C locale says).
std::string ascii_lower(std::string_view text);

}  // namespace lumvale
