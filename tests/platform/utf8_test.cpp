#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvale {
namespace {

TEST(Utf8, Utf16EncodesSurrogatesAndReplacesInvalidBytes) {
    // The last letter is U+1D507 and needs a surrogate pair: 0x1D507 - 0x10000 = 0xD507, whose
    // upper bits give 0xD800 + 0x35 and whose low ten bits give 0xDC00 + 0x107.
    EXPECT_EQ(utf8_to_utf16("aЖ€𝔇"), (std::u16string{u'a', u'Ж', u'€', 0xD835, 0xDD07}));
    EXPECT_EQ(utf8_to_utf16("a\xFFz"), (std::u16string{u'a', 0xFFFD, u'z'}));
    // A truncated three-byte sequence yields one U+FFFD for each of its two bytes, not one for the
    // whole fragment.
    EXPECT_EQ(utf8_to_utf16("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));
}

TEST(Utf8, AsciiLowerTouchesOnlyAsciiCapitals) {
    struct Case {
        std::string input, lower;
    } cases[] = {
        {"", ""},
        {"Lumvale_Updater.INI", "lumvale_updater.ini"},
        {"@AZ[`az{", "@az[`az{"},          // the neighbours of A-Z and a-z stay
        {"ЁЛКА Straße", "ЁЛКА straße"},    // UTF-8 letters are not ASCII
        {"\xC0\xC9\xFF", "\xC0\xC9\xFF"},  // nor are Latin-1 capitals in any locale
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.input), c.lower) << c.input;
}

TEST(Utf8, DecodesEachSequenceLength) {
    struct Case {
        std::string bytes;
        char32_t cp;
    };
    const Case cases[] = {
        {"A", U'A'},
        {"\xD0\x96", U'\u0416'},
        {"\xE2\x82\xAC", U'\u20AC'},
        {"\xF0\x9F\x98\x80", U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.bytes.size()) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
        std::string encoded;
        append_utf8(encoded, c.cp);
        EXPECT_EQ(encoded, c.bytes);
    }
}

TEST(Utf8, RejectsIllFormedSequencesWhereTheyStart) {
    struct Case {
        std::string bytes;
        std::size_t bad;
    };
    const Case cases[] = {
        {"ok", std::string::npos},
        {"ab\x80", 2},                // stray continuation byte
        {"a\xC0\xAF", 1},             // overlong "/"
        {"a\xE0\x80\xAF", 1},         // overlong, three bytes
        {"\xD0\x96\xED\xA0\x80", 2},  // surrogate
        {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0},  // five-byte form
        {"xy\xE2\x82", 2},            // truncated at the end
        {"\xD0 ", 0},                 // continuation missing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_invalid_utf8(c.bytes), c.bad) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bad == std::string::npos) << c.bytes;
        if (c.bad != std::string::npos) {
            char32_t cp = 0;
            EXPECT_EQ(decode_utf8(c.bytes, c.bad, cp), 0u) << c.bytes;
        }
    }
    // An offset equal to the length has no byte to decode and gives 0, the same answer as an
    // ill-formed sequence.
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8("abc", 3, cp), 0u);
}

}  // namespace
}  // namespace lumvale
