/*
 * The validity check and the UTF-16 conversion walk their text through the same strict decoder and
 * differ in what they do when it returns 0: one stops and reports the offset, the other puts
 * U+FFFD and moves on by one byte. Encoding and ASCII lowering stand alone.
 */
#include "platform/utf8.h"

namespace lumvale {

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
    if (pos >= text.size()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t value;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Compared by subtraction, as pos is below the size here and nothing can wrap around.
    if (length > text.size() - pos) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // E2 82 AC: 0x2, then 0x82, then 0x20AC, the euro sign.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    // On a return of 0 the caller's cp stays untouched.
    cp = value;
    return length;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t find_invalid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        const std::size_t length = decode_utf8(text, pos, cp);
        if (length == 0) return pos;
        pos += length;
    }
    return std::string_view::npos;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // No sequence yields more UTF-16 units than it has bytes, so this is enough.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        std::size_t length = decode_utf8(text, pos, cp);
        if (length == 0) {
            cp = 0xFFFD;
            length = 1;
        }
        pos += length;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which gives the pair D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace lumvale
