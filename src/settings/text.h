// Small UTF-8 helpers shared by the settings reader and the versions list:
// code-point stepping and the white-space set both trim. Header-only (on top
// of platform/utf8.h) so the dependency-free version code can use it without
// linking the settings library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace lumvale::text {

// Decode the code point at `pos`; on success advance `pos` past it. Returns
// false for any ill-formed sequence.
inline bool decode_utf8(std::string_view s, std::size_t& pos, char32_t& cp) {
    std::size_t length = lumvale::decode_utf8(s, pos, cp);
    pos += length;
    return length != 0;
}

using lumvale::is_valid_utf8;

// The white space that settings values and versions-list lines are trimmed of.
inline bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Byte length of the white space at the start of `s` (stops at an invalid
// sequence, which is never white space).
inline std::size_t leading_space_bytes(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        char32_t cp;
        if (!decode_utf8(s, next, cp) || !is_space(cp)) break;
        pos = next;
    }
    return pos;
}

// Number of white-space code points at the start of `s`.
inline std::size_t leading_space_count(std::string_view s) {
    std::size_t pos = 0, count = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        char32_t cp;
        if (!decode_utf8(s, next, cp) || !is_space(cp)) break;
        pos = next;
        ++count;
    }
    return count;
}

// Byte length of `s` without its trailing white space.
inline std::size_t trimmed_end(std::string_view s) {
    // Walk forward, remembering where the last non-space code point ended;
    // stepping backwards through UTF-8 is easy to get wrong on bad input.
    std::size_t pos = 0, end = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        char32_t cp;
        if (!decode_utf8(s, next, cp)) {
            next = pos + 1;
            end = next;
        } else if (!is_space(cp)) {
            end = next;
        }
        pos = next;
    }
    return end;
}

inline std::string_view trim(std::string_view s) {
    std::size_t begin = leading_space_bytes(s);
    s.remove_prefix(begin);
    return s.substr(0, trimmed_end(s));
}

inline std::string trim_copy(std::string_view s) { return std::string(trim(s)); }

}  // namespace lumvale::text
