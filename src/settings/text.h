// Small UTF-8 helpers shared by the settings reader and the versions list:
// validation, code-point stepping and the white-space set both trim.
// Header-only so the dependency-free version code can use it without
// linking the settings library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvale::text {

// Decode the code point at `pos`; on success advance `pos` past it. Returns
// false for any ill-formed sequence (overlong forms, surrogates, values above
// U+10FFFF, truncated sequences).
inline bool decode_utf8(std::string_view s, std::size_t& pos, char32_t& cp) {
    if (pos >= s.size()) return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        pos += 1;
        return true;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (pos + len > s.size()) return false;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += len;
    return true;
}

inline bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size())
        if (!decode_utf8(s, pos, cp)) return false;
    return true;
}

// The white space that settings values and versions-list lines are trimmed of.
inline bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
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
