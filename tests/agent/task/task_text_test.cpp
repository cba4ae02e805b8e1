#include <gtest/gtest.h>

#include "agent/task_text.h"

using namespace lumvale;

TEST(TaskText, LowerCaseCoversTheScriptsOfFolderNames) {
    struct Case {
        std::string input, lower;
    } cases[] = {
        {"ASCII Az09-_", "ascii az09-_"},
        {"ÀÉÎÕÜÝÞ ß × ÷", "àéîõüýþ ß × ÷"},                          // Latin-1: ß stays, signs untouched
        {"ĀĒĪŌŪ ŁŃŚŹŻ ŐŰ Ÿ", "āēīōū łńśźż őű ÿ"},                   // Latin Extended-A
        {"ƁƆǄǅǇ ȀȂ Ɀ", "ɓɔǆǆǉ ȁȃ ɀ"},                                // Latin Extended-B
        {"ẞ Ḁ Ỹ", "ß ḁ ỹ"},                                            // Latin Extended Additional
        {"ΑΒΓΔ ΆΈΉΊΌΎΏ ΣΑΣ Ϊ", "αβγδ άέήίόύώ σασ ϊ"},               // Greek; simple mapping, Σ is always σ
        {"АБВГДЕЁЖЗИЙ ЯЭЮ Ѐ Ѡ Ҋ Ӂ Ԁ", "абвгдеёжзий яэю ѐ ѡ ҋ ӂ ԁ"},  // Cyrillic and its supplements
        {"ԱԲ ႠႡ ＡＢ", "աբ ⴀⴁ ａｂ"},                                 // Armenian, Georgian, full-width
        {"𐐀𐐁 Ⓐ Ⅻ", "𐐨𐐩 ⓐ ⅻ"},                                       // beyond the BMP; letter-like symbols
        {"İ K Å", "i k å"},                                             // İ, Kelvin and Ångström signs
        {"already lower: ёлка", "already lower: ёлка"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_lower(c.input), c.lower) << c.input;
    // Bytes that are not UTF-8 (a stray byte, a cut sequence, a surrogate) pass through.
    EXPECT_EQ(utf8_to_lower("A\xFF\xC3Z\xED\xA0\x80Б"), "a\xFF\xC3z\xED\xA0\x80б");
}

TEST(TaskText, Utf16EncodesSurrogatesAndReplacesInvalidBytes) {
    EXPECT_EQ(utf8_to_utf16("aЖ€𝔇"), (std::u16string{u'a', u'Ж', u'€', 0xD835, 0xDD07}));
    EXPECT_EQ(utf8_to_utf16("a\xFFz"), (std::u16string{u'a', 0xFFFD, u'z'}));
    EXPECT_EQ(utf8_to_utf16("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));
}

TEST(TaskText, Sha1MatchesReferenceDigests) {
    // Reference digests of the bytes (i * 7 + 3) mod 256, around the padding boundaries.
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},   {1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {57, "11a02dcf95859677a62e75024067c22b165d890f"},  {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"}, {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
        {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"}, {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
    };
    for (const auto& c : cases) {
        std::string data;
        for (size_t i = 0; i < c.length; ++i) data += static_cast<char>((i * 7 + 3) % 256);
        EXPECT_EQ(sha1_hex(data), c.digest) << c.length;
    }
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}
