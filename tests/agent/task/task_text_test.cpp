#include <gtest/gtest.h>

#include "agent/task_text.h"

using namespace lumvale;

TEST(TaskText, LowerCaseCoversTheScriptsOfFolderNames) {
    struct Case {
        std::string input, lower;
    } cases[] = {
        {"ASCII Az09-_", "ascii az09-_"},
        {"ÀÉÎÕÜÝÞ ß × ÷", "àéîõüýþ ß × ÷"},                          // Latin-1: ß stays, signs untouched
        {"ĀĒĪŌŪ ŁŃŚŹŻ ŐŰ Ÿ", "āēīōū łńśźż őű ÿ"},                    // Latin Extended-A
        {"ƁƆǄǅǇ ȀȂ Ɀ", "ɓɔǆǆǉ ȁȃ ɀ"},                                // Latin Extended-B
        {"ẞ Ḁ Ỹ", "ß ḁ ỹ"},                                          // Latin Extended Additional
        {"ΑΒΓΔ ΆΈΉΊΌΎΏ ΣΑΣ Ϊ", "αβγδ άέήίόύώ σασ ϊ"},                // Greek; simple mapping, Σ is always σ
        {"АБВГДЕЁЖЗИЙ ЯЭЮ Ѐ Ѡ Ҋ Ӂ Ԁ", "абвгдеёжзий яэю ѐ ѡ ҋ ӂ ԁ"},  // Cyrillic and its supplements
        {"ԱԲ ႠႡ ＡＢ", "աբ ⴀⴁ ａｂ"},                                // Armenian, Georgian, full-width
        {"𐐀𐐁 Ⓐ Ⅻ", "𐐨𐐩 ⓐ ⅻ"},                                        // beyond the BMP; letter-like symbols
        {"İ K Å", "i k å"},                                          // İ, Kelvin and Ångström signs
        {"already lower: ёлка", "already lower: ёлка"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_lower(c.input), c.lower) << c.input;
    // Bytes that are not UTF-8 (a stray byte, a cut sequence, a surrogate) pass through.
    EXPECT_EQ(utf8_to_lower("A\xFF\xC3Z\xED\xA0\x80Б"), "a\xFF\xC3z\xED\xA0\x80б");
}
