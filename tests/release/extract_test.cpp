// Extraction of real ZIP files, well-formed and hostile, into a real folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "release/extract.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace lumvale::test;

namespace {

// Every entry below `root`, as relative generic paths; folders end with "/".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).generic_string();
        entries.insert(entry.is_directory() && !entry.is_symlink() ? name + "/" : name);
    }
    return entries;
}

std::string sample(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned state = seed;
    for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('a' + (state >> 16) % 7);  // compressible, not trivial
    }
    return data;
}

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(SafeExtract, ReadsEveryMethodAndNameEncodingInDirectoryOrder) {
    TempDir tmp;
    const std::string big = sample(300000, 1);
    write_zip(tmp.path / "a.zip", {
                                      {"dir/", ""},
                                      {"dir/stored.txt", "stored"},
                                      {"deflate.bin", big, ZIP_DEFLATE},
                                      {"bzip2.bin", big, ZIP_BZIP2},
                                      {"lzma.bin", big, ZIP_LZMA},
                                      {"Привет.txt", "utf", ZIP_STORED, ZIP_FLAG_UTF8},
                                      {"\x8e\x84.txt", "cp437"},
                                      {"empty.txt", ""},
                                  });
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    safe_extract(tmp.path / "a.zip", tmp.path / "out" / "deeper",
                 [&](std::size_t index, std::size_t total) { calls.emplace_back(index, total); });
    const fs::path out = tmp.path / "out" / "deeper";
    EXPECT_EQ(tree(out), (std::set<std::string>{"dir/", "dir/stored.txt", "deflate.bin", "bzip2.bin", "lzma.bin",
                                                "Привет.txt", "Ää.txt", "empty.txt"}));
    EXPECT_EQ(read_file(out / "dir/stored.txt"), "stored");
    EXPECT_EQ(read_file(out / "deflate.bin"), big);
    EXPECT_EQ(read_file(out / "bzip2.bin"), big);
    EXPECT_EQ(read_file(out / "lzma.bin"), big);
    EXPECT_EQ(read_file(out / "Ää.txt"), "cp437");
    EXPECT_EQ(read_file(out / "empty.txt"), "");
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (std::size_t i = 1; i <= 8; ++i) expected.emplace_back(i, 8);
    EXPECT_EQ(calls, expected);
}

TEST(SafeExtract, ReadsArchivesWrittenByLibarchiveWithDataDescriptorsAndZip64) {
    const std::string big = sample(200000, 2);
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        TempDir tmp;
        write_zip_with_libarchive(tmp.path / "a.zip",
                                  {{"patch/", ""}, {"patch/ch_sel/data.win.json", big}, {"patch/copy/", ""}}, zip64);
        // The Zip64 end record is really there.
        EXPECT_EQ(read_file(tmp.path / "a.zip").find("PK\x06\x06") != std::string::npos, zip64);
        safe_extract(tmp.path / "a.zip", tmp.path / "out");
        EXPECT_EQ(tree(tmp.path / "out"),
                  (std::set<std::string>{"patch/", "patch/ch_sel/", "patch/ch_sel/data.win.json", "patch/copy/"}));
        EXPECT_EQ(read_file(tmp.path / "out/patch/ch_sel/data.win.json"), big);
    }
}

TEST(SafeExtract, FilesCarryTheirWriteTimeAndReplaceEarlierFiles) {
    TempDir tmp;
    write_file(tmp.path / "out" / "keep.txt", "old");
    write_zip(tmp.path / "a.zip", {{"keep.txt", "new"}});
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
    safe_extract(tmp.path / "a.zip", tmp.path / "out");
    EXPECT_EQ(read_file(tmp.path / "out/keep.txt"), "new");
    // The archive says 2025-01-01; the file keeps the time it was written.
    EXPECT_GT(fs::last_write_time(tmp.path / "out/keep.txt"), before);
}

// Each hostile archive: members written before the hostile one stay; the
// outcome is the message the reader or the containment test gives.
TEST(SafeExtract, HostileArchives) {
    struct Case {
        std::string label;
        std::vector<ZipMember> members;
        std::string failure;                // substring of the message; empty: success
        std::set<std::string> tree;         // the destination afterwards
        std::set<std::string> outside = {}; // the destination's parent afterwards, besides "out/" and "a.zip"
    };
    ZipMember bad_crc{"b.txt", sample(5000, 3), ZIP_DEFLATE};
    bad_crc.crc = 0x12345678;
    ZipMember bad_crc_stored{"b.txt", "stored bytes"};
    bad_crc_stored.crc = 0;
    ZipMember renamed{"inner.txt", "x"};
    renamed.local_name = "../outside.txt";

    const std::vector<Case> cases = {
        {"parent", {{"ok.txt", "1"}, {"../x", "2"}, {"after.txt", "3"}}, "Недопустимый путь в архиве: ../x", {"ok.txt"}},
        {"climb", {{"a/../../x", "2"}}, "Недопустимый путь в архиве: a/../../x", {}},
        {"absolute", {{"/tmp/lumvale-evil.txt", "2"}}, "Недопустимый путь в архиве: /tmp/lumvale-evil.txt", {}},
        {"sibling", {{"../out2/x", "2"}}, "Недопустимый путь в архиве: ../out2/x", {}},
        {"dot-dot inside", {{"a/../b.txt", "1"}}, "", {"a/", "a/b.txt"}},
        {"backslashes", {{"a\\..\\..\\x", "1"}}, "", {"a\\..\\..\\x"}},
        {"nul in name", {{std::string("good.txt\0../../evil", 19), "1"}}, "", {"good.txt"}},
        {"duplicates", {{"d.txt", "first"}, {"d.txt", "second"}}, "", {"d.txt"}},
        {"local header names another file", {{"ok.txt", "1"}, renamed}, "локальный заголовок не совпадает", {}},
        {"encrypted", {{"ok.txt", "1"}, {"e.txt", "x", ZIP_STORED, ZIP_FLAG_ENCRYPTED}}, "Зашифрован", {"ok.txt"}},
        {"other method", {{"ok.txt", "1"}, {"p.txt", "x", 98}}, "метод сжатия 98", {"ok.txt"}},
        {"crc mismatch", {{"ok.txt", "1"}, bad_crc}, "CRC-32", {"ok.txt", "b.txt"}},
        {"crc mismatch stored", {bad_crc_stored}, "CRC-32", {"b.txt"}},
        {"empty file name", {{".", "1"}}, "Пустое имя файла", {}},
        {"nul first", {{std::string("\0x", 2), "1"}}, "Пустое имя файла", {}},
        {"invalid utf-8", {{"ok.txt", "1"}, {"bad\xff", "1", ZIP_STORED, ZIP_FLAG_UTF8}}, "UTF-8", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        write_zip(tmp.path / "a.zip", c.members);
        std::string failure = failure_of([&] { safe_extract(tmp.path / "a.zip", tmp.path / "out"); });
        if (c.failure.empty()) EXPECT_EQ(failure, "(no failure)");
        else EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_EQ(tree(tmp.path / "out"), c.tree);
        std::set<std::string> around = tree(tmp.path);
        std::set<std::string> unexpected;
        for (const auto& entry : around)
            if (entry != "a.zip" && entry.rfind("out/", 0) != 0) unexpected.insert(entry);
        EXPECT_EQ(unexpected, c.outside);
    }
    EXPECT_FALSE(fs::exists("/tmp/lumvale-evil.txt"));
}

TEST(SafeExtract, SymbolicLinkMembersLandAsRegularFiles) {
    TempDir tmp;
    ZipMember link{"link", "/etc/passwd"};
    link.unix_mode = 0120777;
    write_zip(tmp.path / "a.zip", {link, {"link2", "plain"}});
    safe_extract(tmp.path / "a.zip", tmp.path / "out");
    EXPECT_FALSE(fs::is_symlink(tmp.path / "out/link"));
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "out/link"));
    EXPECT_EQ(read_file(tmp.path / "out/link"), "/etc/passwd");
}

TEST(SafeExtract, AbsoluteNameInsideTheDestinationLandsAtADeeperCopy) {
    TempDir tmp;
    const fs::path out = tmp.path / "out";
    const std::string name = (out / "inner.txt").generic_string();  // "/tmp/.../out/inner.txt"
    write_zip(tmp.path / "a.zip", {{name, "x"}});
    safe_extract(tmp.path / "a.zip", out);
    EXPECT_EQ(read_file(out / name.substr(1)), "x");
    EXPECT_FALSE(fs::exists(out / "inner.txt"));
}

TEST(SafeExtract, LinksAlreadyInTheDestinationAreFollowedByTheTest) {
    TempDir tmp;
    fs::create_directories(tmp.path / "out");
    fs::create_directories(tmp.path / "elsewhere");
    fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "out" / "escape");
    write_zip(tmp.path / "a.zip", {{"escape/x.txt", "1"}});
    EXPECT_EQ(failure_of([&] { safe_extract(tmp.path / "a.zip", tmp.path / "out"); }),
              "Недопустимый путь в архиве: escape/x.txt");
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));

    // A destination reached through a link is taken at its real place; a
    // climb back into it, by its real name or through the link, passes, and
    // ".." is dropped when written.
    fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "via-link");
    write_zip(tmp.path / "b.zip", {{"x.txt", "1"}, {"../elsewhere/y.txt", "2"}, {"../via-link/z.txt", "3"}});
    safe_extract(tmp.path / "b.zip", tmp.path / "via-link");
    EXPECT_EQ(read_file(tmp.path / "elsewhere/x.txt"), "1");
    EXPECT_EQ(read_file(tmp.path / "elsewhere/elsewhere/y.txt"), "2");
    EXPECT_EQ(read_file(tmp.path / "elsewhere/via-link/z.txt"), "3");
}

TEST(SafeExtract, TruncatedOrDamagedArchivesFailWithoutWritingOutside) {
    TempDir tmp;
    const std::string whole = zip_bytes({{"a.txt", sample(20000, 4), ZIP_DEFLATE}, {"b/", ""}, {"b/c.txt", "c"}});
    for (std::size_t length : {std::size_t{0}, std::size_t{10}, whole.size() / 3, whole.size() / 2, whole.size() - 30,
                               whole.size() - 1}) {
        SCOPED_TRACE(length);
        fs::remove_all(tmp.path / "out");
        write_file(tmp.path / "t.zip", whole.substr(0, length));
        EXPECT_NE(failure_of([&] { safe_extract(tmp.path / "t.zip", tmp.path / "out"); }), "(no failure)");
        EXPECT_TRUE(fs::is_directory(tmp.path / "out"));
        EXPECT_TRUE(fs::is_empty(tmp.path / "out"));
    }
    // A flipped byte inside the compressed data.
    std::string damaged = whole;
    damaged[100] = static_cast<char>(damaged[100] ^ 0x5A);
    write_file(tmp.path / "d.zip", damaged);
    EXPECT_NE(failure_of([&] { safe_extract(tmp.path / "d.zip", tmp.path / "out2"); }), "(no failure)");
    // Not a ZIP at all; a missing file.
    write_file(tmp.path / "text.zip", "just some text, no archive here");
    EXPECT_NE(failure_of([&] { safe_extract(tmp.path / "text.zip", tmp.path / "out3"); }), "(no failure)");
    EXPECT_TRUE(fs::is_empty(tmp.path / "out3"));
    EXPECT_NE(failure_of([&] { safe_extract(tmp.path / "missing.zip", tmp.path / "out4"); }), "(no failure)");
}

TEST(SafeExtract, CancellationAndProgressErrors) {
    TempDir tmp;
    write_zip(tmp.path / "a.zip", {{"one.txt", "1"}, {"two/", ""}, {"two/three.txt", "3"}});

    std::atomic<bool> cancel{true};
    int calls = 0;
    EXPECT_EQ(failure_of([&] {
                  safe_extract(tmp.path / "a.zip", tmp.path / "pre", [&](std::size_t, std::size_t) { ++calls; }, &cancel);
              }),
              "Распаковка отменена");
    EXPECT_TRUE(fs::is_directory(tmp.path / "pre"));
    EXPECT_TRUE(fs::is_empty(tmp.path / "pre"));
    EXPECT_EQ(calls, 0);

    // Set while the first member is reported: the second is never written.
    cancel = false;
    EXPECT_EQ(failure_of([&] {
                  safe_extract(tmp.path / "a.zip", tmp.path / "mid", [&](std::size_t, std::size_t) { cancel = true; },
                               &cancel);
              }),
              "Распаковка отменена");
    EXPECT_EQ(tree(tmp.path / "mid"), (std::set<std::string>{"one.txt"}));

    // The callback's own error leaves unchanged.
    struct Stop {};
    EXPECT_THROW(safe_extract(tmp.path / "a.zip", tmp.path / "cb",
                              [](std::size_t index, std::size_t) {
                                  if (index == 2) throw Stop{};
                              }),
                 Stop);
    EXPECT_EQ(tree(tmp.path / "cb"), (std::set<std::string>{"one.txt", "two/"}));
}

TEST(SafeExtract, EmptyArchiveCreatesTheDestinationOnly) {
    TempDir tmp;
    write_zip(tmp.path / "a.zip", {});
    int calls = 0;
    safe_extract(tmp.path / "a.zip", tmp.path / "x" / "y", [&](std::size_t, std::size_t) { ++calls; });
    EXPECT_TRUE(fs::is_directory(tmp.path / "x" / "y"));
    EXPECT_EQ(calls, 0);
}

TEST(SafeExtract, DataBeforeTheArchiveAndZip64DirectoryFields) {
    TempDir tmp;
    ZipMember wide("a/c.txt", sample(3000, 5), ZIP_DEFLATE);
    wide.zip64 = true;
    write_file(tmp.path / "sfx.zip",
               "#!stub of a self-extractor\n" + zip_bytes({{"a/b.txt", "b", ZIP_DEFLATE}, wide, {"d.txt", "d"}}));
    safe_extract(tmp.path / "sfx.zip", tmp.path / "out");
    EXPECT_EQ(read_file(tmp.path / "out/a/b.txt"), "b");
    EXPECT_EQ(read_file(tmp.path / "out/a/c.txt"), wide.content);
    EXPECT_EQ(read_file(tmp.path / "out/d.txt"), "d");
}
