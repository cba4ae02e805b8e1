// The release index's text: what the publisher writes reads back the same,
// and every malformed or inconsistent index is refused as a whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/error.h"
#include "release/release_index.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

using ::testing::HasSubstr;

// A and B are 64 lower-case hex digits each, which hex_decode turns into 32 bytes, the size of a
// SHA-256 digest. They differ so that a swapped digest shows up in the text.
const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');

// The ranges are half-open and fit together: members fill 0 to 900, and the directory runs from
// 900 to exactly archive_size. Changing one number alone can make the index inconsistent, and
// parse_release_index then refuses it.
ReleaseIndex sample() {
    ReleaseIndex index;
    index.archive_size = 1000;
    index.archive_sha256 = hex_decode(A);
    index.directory = {900, 1000};
    index.directory_sha256 = hex_decode(B);
    // The fields here are name, range, method, size and digest, while the text puts the name last.
    index.members.push_back({"ch1/data.win.json", {0, 500}, 8, 4000, hex_decode(A)});
    index.members.push_back({"copy/chapter3/шрифт 1.png", {500, 900}, 0, 372, hex_decode(B)});
    index.notes = "Строка 1\n\nСтрока 3";
    return index;
}

TEST(ReleaseIndex, ReadsBackWhatItWrites) {
    const std::string text = format_release_index(sample());
    // The whole text is compared, so field order and spacing are part of the format. With the name
    // at the end of its line, the blank in "шрифт 1.png" needs no quoting. The empty line in the
    // notes becomes a bare "note".
    EXPECT_EQ(text,
              "lumvale-release-index 1\n"
              "archive 1000 " +
                  A +
                  "\n"
                  "directory 900 1000 " +
                  B +
                  "\n"
                  "member 0 500 8 4000 " +
                  A +
                  " ch1/data.win.json\n"
                  "member 500 900 0 372 " +
                  B +
                  " copy/chapter3/шрифт 1.png\n"
                  "note Строка 1\nnote\nnote Строка 3\n");
    const ReleaseIndex back = parse_release_index(text);
    // Formatting the parsed index again checks every field the text carries without comparing them
    // one by one.
    EXPECT_EQ(format_release_index(back), text);
    EXPECT_EQ(back.notes, "Строка 1\n\nСтрока 3");
    ASSERT_NE(back.find("copy/chapter3/шрифт 1.png"), nullptr);
    EXPECT_EQ(back.find("copy/chapter3/шрифт 1.png")->range.begin, 500u);
    // "ch1" is only the folder part of a member's name; find matches whole names.
    EXPECT_EQ(back.find("ch1"), nullptr);
    EXPECT_EQ(release_index_context("1.2"), "1.2/patch.index");

    ReleaseIndex broken = sample();
    // Written as it stands, this name would end its line early and start a second member record,
    // so the writer has to refuse it.
    broken.members[0].name = "ch1/a\nmember 0 1 0 0 " + A + " x";
    EXPECT_THROW(format_release_index(broken), Error);
}

TEST(ReleaseIndex, RefusesAMalformedOrInconsistentIndex) {
    const std::string head = "lumvale-release-index 1\narchive 1000 " + A + "\ndirectory 900 1000 " + B + "\n";
    // Method 8 and size 10 stay fixed, so a case built with this varies only range and name:
    // member("0 10", "a") gives "member 0 10 8 10 ", then A, then " a".
    auto member = [](const std::string& range, const std::string& name) {
        return "member " + range + " 8 10 " + A + " " + name + "\n";
    };
    struct Case {
        const char* what;
        std::string text;
        // A fragment of the expected error, which tells the intended refusal from another one.
        const char* message;
    };
    // Several cases miss a limit by one: a member ending at 901 when the directory begins at 900,
    // a directory ending at 999 or 1001 in an archive of 1000, a member starting at 499 after one
    // that ends at 500.
    const std::vector<Case> cases = {
        {"empty", "", "нет конца"},
        {"unknown format", "lumvale-release-index 2\n", "формат"},
        {"no end of line", head + "note x", "нет конца"},
        {"header only", "lumvale-release-index 1\n", "нет записей"},
        {"CR LF", "lumvale-release-index 1\r\n", "CR"},
        {"unknown record", head + "extra 1\n", "неизвестная запись"},
        {"member before the directory", "lumvale-release-index 1\narchive 1000 " + A + "\n" + member("0 10", "a"),
         "до каталога"},
        {"second archive", head + "archive 1000 " + A + "\n", "archive"},
        {"overlapping members", head + member("0 500", "a") + member("499 900", "b"), "перекрываются"},
        {"one member inside another", head + member("0 500", "a") + member("100 200", "b"), "перекрываются"},
        {"member past the directory", head + member("800 901", "a"), "вне архива"},
        {"member past the end", head + member("0 5000", "a"), "вне архива"},
        {"empty range", head + member("10 10", "a"), "вне архива"},
        {"directory short of the end", "lumvale-release-index 1\narchive 1000 " + A + "\ndirectory 900 999 " + B + "\n",
         "каталог"},
        {"directory past the end", "lumvale-release-index 1\narchive 1000 " + A + "\ndirectory 900 1001 " + B + "\n",
         "каталог"},
        {"same name twice", head + member("0 10", "a") + member("10 20", "a"), "дважды"},
        {"no name", head + "member 0 10 8 10 " + A + " \n", "пустое имя"},
        {"unknown method", head + "member 0 10 9 10 " + A + " a\n", "метод"},
        {"leading zero", head + "member 00 10 8 10 " + A + " a\n", "начало"},
        {"sign", head + "member -0 10 8 10 " + A + " a\n", "начало"},
        {"past 2^64", head + "member 0 10 8 99999999999999999999 " + A + " a\n", "размер"},
        {"upper-case digest", head + "member 0 10 8 10 " + std::string(64, 'A') + " a\n", "SHA-256"},
        {"short digest", head + "member 0 10 8 10 " + std::string(62, 'a') + " a\n", "SHA-256"},
        {"record after the notes", head + "note x\n" + member("0 10", "a"), "после заметок"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_release_index(c.text);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_THAT(error.what(), HasSubstr("Некорректный индекс выпуска"));
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
    // Blanks in a name are part of it; a member may end right at the directory.
    EXPECT_EQ(parse_release_index(head + member("0 900", "a b ")).members.at(0).name, "a b ");
}

}  // namespace
}  // namespace lumvale
