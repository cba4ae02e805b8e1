// Extraction of real ZIP files, well-formed and hostile, into a real folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "release/extract.h"
#include "settings/product.h"
#include "support/zip_writer.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Sanitizers reserve terabytes of address space: no address-space limit there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMVALE_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The __has_feature test is nested because a preprocessor that lacks it could not parse the call
// within the same condition.
#define LUMVALE_NO_ADDRESS_LIMIT 1
#endif
#endif

namespace fs = std::filesystem;
using namespace lumvale;
using namespace lumvale::test;

namespace {

// Every entry below `root`, as relative generic paths; folders end with "/".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    // The iterator throws when `root` does not exist, so a comparison with an empty set also
    // proves that the folder was created. It does not descend into folder links.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).generic_string();
        // is_directory() follows links, hence the extra check: a link to a folder is listed
        // without the slash and cannot pass for a real folder.
        entries.insert(entry.is_directory() && !entry.is_symlink() ? name + "/" : name);
    }
    return entries;
}

// Fills `size` bytes from a linear congruential generator, so the same seed gives the same content
// on each run. With seed 1 the first state is 1103527590; shifted right by 16 bits that is 16838,
// whose remainder by 7 is 3, so the first letter is "d".
std::string sample(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned state = seed;
    for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('a' + (state >> 16) % 7);  // compressible, not trivial
    }
    return data;
}

// Returns the message of an Error, or a fixed text when `action` succeeds. An exception of another
// type is not caught and fails the calling test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no failure)";
}

// The text of the cancellation `action` ends with; any other outcome reads
// as itself, so that a cancel reported as a plain failure shows.
std::string cancellation_of(const std::function<void()>& action) {
    // Errors of other types get a prefix, so their text cannot equal an expected cancellation
    // message even if the wording is the same.
    try {
        action();
    } catch (const UpdateCancelled& cancelled) {
        return cancelled.what();
    } catch (const std::exception& error) {
        return std::string("(not a cancellation) ") + error.what();
    }
    return "(no failure)";
}

#if !defined(_WIN32)
// Largest file the bounded extraction may write; a member that broke its
// bound would be stopped by the system here instead of filling the disk.
constexpr std::uint64_t FILE_SIZE_LIMIT = 4ull << 20;

#if !defined(LUMVALE_NO_ADDRESS_LIMIT)
// Room for the extraction above what the test process already maps: an
// honest 64 MiB LZMA dictionary fits, a 4 GiB one does not.
constexpr std::uint64_t EXTRA_ADDRESS_SPACE = 512ull << 20;

// Bytes of address space this process maps now, or 0 when unknown.
std::uint64_t mapped_bytes() {
    // The first number in statm is the total size of the process in pages. Where the file is
    // absent the read fails and the result is 0, which the caller takes as "set no limit".
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
#endif

// safe_extract in a child process whose address space and file sizes are
// limited (under a sanitizer the file sizes only): the outcome as failure_of
// gives it, or how the child died.
std::string bounded_extract(const fs::path& archive, const fs::path& destination) {
    // The child reports its result text through this pipe, since its memory is separate from the
    // parent's after the fork.
    int out[2];
    if (::pipe(out) != 0) return "(pipe failed)";
#if defined(LUMVALE_NO_ADDRESS_LIMIT)
    const std::uint64_t address_limit = 0;
#else
    // RLIMIT_AS bounds the whole address space, not its growth, so what is already mapped has to
    // be counted in. It is measured before the fork because the child inherits those mappings.
    const std::uint64_t mapped = mapped_bytes();
    const std::uint64_t address_limit = mapped ? mapped + EXTRA_ADDRESS_SPACE : 0;
#endif
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // A write past this limit raises SIGXFSZ, which ends the child by default; the parent then
        // returns a "(killed by signal ...)" text that matches no expected message.
        const rlimit files{FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
        ::setrlimit(RLIMIT_FSIZE, &files);
        // Zero means the present size is unknown or a sanitizer is active; a limit of 0 would make
        // later allocations fail.
        if (address_limit) {
            const rlimit memory{address_limit, address_limit};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        std::string result = "(no failure)";
        // std::exception also covers std::bad_alloc, so an allocation refused by the limit comes
        // back as an ordinary message and shows up as a mismatch.
        try {
            safe_extract(archive, destination);
        } catch (const std::exception& error) {
            result = error.what();
        }
        // The child leaves through _exit, so it neither runs the exit handlers nor flushes the
        // buffers it copied from the test process.
        const ssize_t ignored = ::write(out[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent's own copy of the write end had to be closed before reading: while it stayed
    // open, the loop would never see the end of the data.
    std::string result;
    // One deadline for the whole extraction: each pass waits only for the time that is left, so
    // output arriving in pieces cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        // The remaining time is checked before poll because a negative timeout would make poll
        // wait without end. A return of 0 means that time ran out with nothing to read.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            timed_out = true;
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        // Zero is the end of the data: the child has exited or died and its end of the pipe is
        // closed. A read error ends the loop too.
        if (got <= 0) break;
        result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);  // the child has closed its end or was killed: it is ending
    // Tested before the signal, because a child that ran out of time was killed with SIGKILL and
    // would otherwise be reported as one that crashed.
    if (timed_out) return "(timed out)";
    if (WIFSIGNALED(status)) return "(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
    return result;
}
#endif
}  // namespace

TEST(SafeExtract, ReadsEveryMethodAndNameEncodingInDirectoryOrder) {
    TempDir tmp;
    const std::string big = sample(300000, 1);
    // One archive holds all four compression methods, both name encodings, a folder and an empty
    // file, so a change to one reader path cannot go unnoticed behind another.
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
    // Neither "out" nor "deeper" exists yet, so the extraction has to create the destination with
    // its parents.
    safe_extract(tmp.path / "a.zip", tmp.path / "out" / "deeper",
                 [&](std::size_t index, std::size_t total) { calls.emplace_back(index, total); });
    const fs::path out = tmp.path / "out" / "deeper";
    EXPECT_EQ(tree(out), (std::set<std::string>{"dir/", "dir/stored.txt", "deflate.bin", "bzip2.bin", "lzma.bin",
                                                "Привет.txt", "Ää.txt", "empty.txt"}));
    EXPECT_EQ(read_file(out / "dir/stored.txt"), "stored");
    EXPECT_EQ(read_file(out / "deflate.bin"), big);
    EXPECT_EQ(read_file(out / "bzip2.bin"), big);
    EXPECT_EQ(read_file(out / "lzma.bin"), big);
    // The name was stored unflagged as the bytes 8e 84, which are Ä and ä in code page 437.
    EXPECT_EQ(read_file(out / "Ää.txt"), "cp437");
    EXPECT_EQ(read_file(out / "empty.txt"), "");
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    // The index starts at 1 and the total counts folders and empty files as well, so the expected
    // calls run from (1, 8) to (8, 8), one for each member.
    for (std::size_t i = 1; i <= 8; ++i) expected.emplace_back(i, 8);
    EXPECT_EQ(calls, expected);
}

TEST(SafeExtract, ReadsArchivesWrittenByLibarchiveWithDataDescriptorsAndZip64) {
    const std::string big = sample(200000, 2);
    // The same content is read in both layouts, so a fault that concerns Zip64 alone shows under
    // its own trace label.
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        TempDir tmp;
        write_zip_with_libarchive(tmp.path / "a.zip",
                                  {{"patch/", ""}, {"patch/ch_sel/data.win.json", big}, {"patch/copy/", ""}}, zip64);
        // The Zip64 end record is really there.
        EXPECT_EQ(read_file(tmp.path / "a.zip").find("PK\x06\x06") != std::string::npos, zip64);
        safe_extract(tmp.path / "a.zip", tmp.path / "out");
        // "patch/ch_sel/" has no entry of its own in the archive; it appears because the folders
        // above a file are created along with it.
        EXPECT_EQ(tree(tmp.path / "out"),
                  (std::set<std::string>{"patch/", "patch/ch_sel/", "patch/ch_sel/data.win.json", "patch/copy/"}));
        EXPECT_EQ(read_file(tmp.path / "out/patch/ch_sel/data.win.json"), big);
    }
}

TEST(SafeExtract, FilesCarryTheirWriteTimeAndReplaceEarlierFiles) {
    TempDir tmp;
    write_file(tmp.path / "out" / "keep.txt", "old");
    write_zip(tmp.path / "a.zip", {{"keep.txt", "new"}});
    // Five seconds of slack allow for file systems with coarse time stamps and for a file clock
    // that differs slightly from the stored time.
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
    safe_extract(tmp.path / "a.zip", tmp.path / "out");
    EXPECT_EQ(read_file(tmp.path / "out/keep.txt"), "new");
    // The archive says 2025-01-01; the file keeps the time it was written.
    EXPECT_GT(fs::last_write_time(tmp.path / "out/keep.txt"), before);
}

// Each hostile archive: members written before the hostile one stay; the
// outcome is the message the reader or the containment test gives.
TEST(SafeExtract, HostileArchives) {
    // One row of the table: the archive to build, the expected outcome, and the state of the disk
    // afterwards, both inside and around the destination.
    struct Case {
        std::string label;
        std::vector<ZipMember> members;
        std::string failure;                 // substring of the message; empty: success
        std::set<std::string> tree;          // the destination afterwards
        std::set<std::string> outside = {};  // the destination's parent afterwards, besides "out/" and "a.zip"
    };
    // The stated CRC does not belong to the content, while the compressed data itself is intact.
    // The fault therefore shows only once the whole member has been unpacked.
    ZipMember bad_crc{"b.txt", sample(5000, 3), ZIP_DEFLATE};
    bad_crc.crc = 0x12345678;
    ZipMember bad_crc_stored{"b.txt", "stored bytes"};
    bad_crc_stored.crc = 0;
    // The central directory says "inner.txt" but the local header names a path outside, so a
    // reader that trusts either one alone would miss the contradiction.
    ZipMember renamed{"inner.txt", "x"};
    renamed.local_name = "../outside.txt";

    // The remaining files tell when a fault is found. A bad path, encryption or an unknown method
    // stops at that member, so "ok.txt" stays and "after.txt" is never written. A differing local
    // header or a name that is not UTF-8 is found ahead of all writing, so even "ok.txt" is
    // absent. A CRC fault comes after the data, so "b.txt" remains on disk.
    const std::vector<Case> cases = {
        {"parent",
         {{"ok.txt", "1"}, {"../x", "2"}, {"after.txt", "3"}},
         "Недопустимый путь в архиве: ../x",
         {"ok.txt"}},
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
        // This also holds the failing cases to creating the destination, since tree() throws for a
        // missing folder.
        EXPECT_EQ(tree(tmp.path / "out"), c.tree);
        // Looks one level higher to catch a member that left the destination. An entry passes when
        // it starts with "out/", slash included, so a sibling such as "out2/" would be reported.
        std::set<std::string> around = tree(tmp.path);
        std::set<std::string> unexpected;
        for (const auto& entry : around)
            if (entry != "a.zip" && entry.rfind("out/", 0) != 0) unexpected.insert(entry);
        EXPECT_EQ(unexpected, c.outside);
    }
    // The absolute name points outside the temporary folder, where the comparison above cannot see
    // it, so its target is checked separately.
    EXPECT_FALSE(fs::exists("/tmp/lumvale-evil.txt"));
}

TEST(SafeExtract, SymbolicLinkMembersLandAsRegularFiles) {
    TempDir tmp;
    ZipMember link{"link", "/etc/passwd"};
    // In a Unix mode 0120000 marks a symbolic link and 0777 gives the permissions. By the usual
    // ZIP convention the content of such a member is the link's target.
    link.unix_mode = 0120777;
    write_zip(tmp.path / "a.zip", {link, {"link2", "plain"}});
    safe_extract(tmp.path / "a.zip", tmp.path / "out");
    // Both checks are needed: is_regular_file follows links, so on its own it would also be true
    // for a link that leads to a regular file.
    EXPECT_FALSE(fs::is_symlink(tmp.path / "out/link"));
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "out/link"));
    EXPECT_EQ(read_file(tmp.path / "out/link"), "/etc/passwd");
}

TEST(SafeExtract, AbsoluteNameInsideTheDestinationLandsAtADeeperCopy) {
    TempDir tmp;
    const fs::path out = tmp.path / "out";
    // The name is absolute and points into the destination, so it passes the containment test even
    // though it is not written at the place it names.
    const std::string name = (out / "inner.txt").generic_string();  // "/tmp/.../out/inner.txt"
    write_zip(tmp.path / "a.zip", {{name, "x"}});
    safe_extract(tmp.path / "a.zip", out);
    // substr(1) removes the leading "/", and the rest of the absolute path is rebuilt as folders
    // below `out`.
    EXPECT_EQ(read_file(out / name.substr(1)), "x");
    EXPECT_FALSE(fs::exists(out / "inner.txt"));
}

TEST(SafeExtract, LinksAlreadyInTheDestinationAreFollowedByTheTest) {
    TempDir tmp;
    fs::create_directories(tmp.path / "out");
    fs::create_directories(tmp.path / "elsewhere");
    // The member name has no ".." in it; only the link, planted before the extraction, leads out
    // of the destination.
    fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "out" / "escape");
    write_zip(tmp.path / "a.zip", {{"escape/x.txt", "1"}});
    EXPECT_EQ(failure_of([&] { safe_extract(tmp.path / "a.zip", tmp.path / "out"); }),
              "Недопустимый путь в архиве: escape/x.txt");
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));

    // A destination reached through a link is taken at its real place; a
    // climb back into it, by its real name or through the link, passes, and
    // ".." is dropped when written.
    fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "via-link");
    // Seen from the real place of the destination, "../elsewhere/y.txt" climbs one level and
    // returns by the real name, while "../via-link/z.txt" returns through the link. Both end
    // inside.
    write_zip(tmp.path / "b.zip", {{"x.txt", "1"}, {"../elsewhere/y.txt", "2"}, {"../via-link/z.txt", "3"}});
    safe_extract(tmp.path / "b.zip", tmp.path / "via-link");
    EXPECT_EQ(read_file(tmp.path / "elsewhere/x.txt"), "1");
    // With ".." dropped, the parts "elsewhere" and "y.txt" are placed below the destination, which
    // makes a second folder of that name.
    EXPECT_EQ(read_file(tmp.path / "elsewhere/elsewhere/y.txt"), "2");
    EXPECT_EQ(read_file(tmp.path / "elsewhere/via-link/z.txt"), "3");
}

TEST(SafeExtract, TruncatedOrDamagedArchivesFailWithoutWritingOutside) {
    TempDir tmp;
    const std::string whole = zip_bytes({{"a.txt", sample(20000, 4), ZIP_DEFLATE}, {"b/", ""}, {"b/c.txt", "c"}});
    // A ZIP is read from its end. The end record takes 22 bytes without a comment, so cutting 30
    // removes it whole together with the tail of the directory, and cutting 1 leaves it one byte
    // short. The other lengths keep no more than the first half of the file.
    for (std::size_t length :
         {std::size_t{0}, std::size_t{10}, whole.size() / 3, whole.size() / 2, whole.size() - 30, whole.size() - 1}) {
        SCOPED_TRACE(length);
        // Each length starts without an "out" folder, so the checks below speak of this run and
        // not of the one before it.
        fs::remove_all(tmp.path / "out");
        write_file(tmp.path / "t.zip", whole.substr(0, length));
        EXPECT_NE(failure_of([&] { safe_extract(tmp.path / "t.zip", tmp.path / "out"); }), "(no failure)");
        EXPECT_TRUE(fs::is_directory(tmp.path / "out"));
        // A cut archive has no usable directory, so it has to be refused before the first member
        // is written, even though the data of "a.txt" may still be complete.
        EXPECT_TRUE(fs::is_empty(tmp.path / "out"));
    }
    // A flipped byte inside the compressed data.
    std::string damaged = whole;
    // The local header takes 30 bytes and the name 5, so byte 100 lies in the deflate data of
    // "a.txt". XOR with a value other than zero is sure to change the byte.
    damaged[100] = static_cast<char>(damaged[100] ^ 0x5A);
    write_file(tmp.path / "d.zip", damaged);
    // Only the failure is required here. The fault lies within a member's data, so part of that
    // member may already have been written.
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

    // The flag is set before the call, so the extraction has to look at it ahead of the first
    // member; it creates the destination but writes and reports nothing.
    std::atomic<bool> cancel{true};
    int calls = 0;
    EXPECT_EQ(cancellation_of([&] {
                  safe_extract(
                      tmp.path / "a.zip", tmp.path / "pre", [&](std::size_t, std::size_t) { ++calls; }, &cancel);
              }),
              "Распаковка отменена");
    EXPECT_TRUE(fs::is_directory(tmp.path / "pre"));
    EXPECT_TRUE(fs::is_empty(tmp.path / "pre"));
    EXPECT_EQ(calls, 0);

    // Set while the first member is reported: the second is never written.
    cancel = false;
    EXPECT_EQ(cancellation_of([&] {
                  safe_extract(
                      tmp.path / "a.zip", tmp.path / "mid", [&](std::size_t, std::size_t) { cancel = true; }, &cancel);
              }),
              "Распаковка отменена");
    // "one.txt" is there because a member is reported after it has been written. The flag set in
    // that call takes effect before the next member.
    EXPECT_EQ(tree(tmp.path / "mid"), (std::set<std::string>{"one.txt"}));

    // The callback's own error leaves unchanged.
    struct Stop {};
    // Stop is not derived from std::exception, so the test also fails if the extraction catches
    // the callback's error and throws one of its own in its place.
    EXPECT_THROW(safe_extract(tmp.path / "a.zip", tmp.path / "cb",
                              [](std::size_t index, std::size_t) {
                                  if (index == 2) throw Stop{};
                              }),
                 Stop);
    // The error comes with the report of member 2, by which time the folder "two/" exists.
    EXPECT_EQ(tree(tmp.path / "cb"), (std::set<std::string>{"one.txt", "two/"}));
}

// Before the first member is written, the plan hears what the unpacked tree
// will take (the declared sizes, Zip64 ones included, saturating) and may
// stop the extraction with nothing written.
TEST(SafeExtract, ThePlanHearsTheUnpackedSizeBeforeAnythingIsWritten) {
    struct Case {
        std::string label;
        std::vector<ZipMember> members;
        std::uint64_t unpacked;
    };
    // Builds a member of one byte that declares `size`. The Zip64 form is needed because the sizes
    // used here do not fit into the 32-bit field.
    auto huge = [](std::uint64_t size) {
        ZipMember member{"huge.bin", "x", ZIP_DEFLATE};
        member.uncompressed_size = size;
        member.zip64 = true;
        return member;
    };
    // The first sum is 1000 + 0 + 5 = 1005, with folders adding nothing. In the last case
    // UINT64_MAX - 1 plus 2 would wrap round to 0 and make a huge archive look empty, so the sum
    // has to stop at UINT64_MAX.
    const std::vector<Case> cases = {
        {"stored and compressed",
         {{"a.txt", std::string(1000, 'a'), ZIP_DEFLATE}, {"b/", ""}, {"b/c.txt", "12345"}},
         1005},
        {"declared larger than the archive", {{"a.txt", "1"}, huge(1ull << 50)}, (1ull << 50) + 1},
        {"declared sizes that would wrap round", {huge(UINT64_MAX - 1), {"a.txt", "12"}}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        write_zip(tmp.path / "a.zip", c.members);
        // Starts empty, so a plan that is never called differs from one that heard 0.
        std::optional<std::uint64_t> heard;
        struct Stop {};
        const auto written = [](std::size_t, std::size_t) { FAIL() << "a member was written"; };
        // Throwing from the plan ends the extraction at once, so the huge declared sizes are only
        // added up and no member is unpacked.
        const auto plan = [&](std::uint64_t unpacked) {
            heard = unpacked;
            throw Stop{};
        };
        // The null pointer takes the place of the cancel flag: this extraction cannot be
        // cancelled.
        EXPECT_THROW(safe_extract(tmp.path / "a.zip", tmp.path / "out", written, nullptr, plan), Stop);
        EXPECT_EQ(heard, c.unpacked);
        EXPECT_TRUE(fs::is_empty(tmp.path / "out"));
    }
}

TEST(SafeExtract, EmptyArchiveCreatesTheDestinationOnly) {
    TempDir tmp;
    // An archive without members is valid: it consists of the end of the directory alone. It must
    // not be mistaken for a damaged file.
    write_zip(tmp.path / "a.zip", {});
    int calls = 0;
    safe_extract(tmp.path / "a.zip", tmp.path / "x" / "y", [&](std::size_t, std::size_t) { ++calls; });
    EXPECT_TRUE(fs::is_directory(tmp.path / "x" / "y"));
    EXPECT_EQ(calls, 0);
}

TEST(SafeExtract, DataBeforeTheArchiveAndZip64DirectoryFields) {
    TempDir tmp;
    // The member is small, yet its sizes are given in the Zip64 form, so the reader has to accept
    // that form whether or not the values need it.
    ZipMember wide("a/c.txt", sample(3000, 5), ZIP_DEFLATE);
    wide.zip64 = true;
    // The archive is built first and the stub put in front, so the recorded offsets know nothing
    // of the stub. It is 27 bytes long, so the member recorded at offset 0 begins at byte 27, and
    // the reader has to add this shift to each offset.
    write_file(tmp.path / "sfx.zip",
               "#!stub of a self-extractor\n" + zip_bytes({{"a/b.txt", "b", ZIP_DEFLATE}, wide, {"d.txt", "d"}}));
    safe_extract(tmp.path / "sfx.zip", tmp.path / "out");
    EXPECT_EQ(read_file(tmp.path / "out/a/b.txt"), "b");
    EXPECT_EQ(read_file(tmp.path / "out/a/c.txt"), wide.content);
    EXPECT_EQ(read_file(tmp.path / "out/d.txt"), "d");
}

namespace {

// Every entry below `root` with its size; folders end with "/" and count 0.
std::map<std::string, std::uintmax_t> sizes(const fs::path& root) {
    std::map<std::string, std::uintmax_t> entries;
    // Relies on tree() ending folder names with "/" and does not ask for their size, which
    // file_size does not define portably.
    for (const std::string& name : tree(root)) entries[name] = name.back() == '/' ? 0 : fs::file_size(root / name);
    return entries;
}

// Applies `change` to its own copy and returns it, so that a faulty member can be written in place
// within the braces of a case table.
template <typename Change>
ZipMember changed(ZipMember member, Change change) {
    change(member);
    return member;
}

}  // namespace

#if !defined(_WIN32)
// Hostile layouts, bombs and greedy LZMA headers, each extracted for real in
// a child process whose address space and file sizes are limited. Layout
// faults are found before anything is written; a member whose output passes
// its declared size stops right at it.
TEST(SafeExtract, ArchivesThatWouldExhaustDiskOrMemory) {
    // Compares sizes as well as names, because the point of a bomb case is how many bytes reached
    // the disk before the extraction stopped.
    struct Case {
        std::string label;
        std::vector<ZipMember> members;
        ZipOptions options;
        std::string failure;                          // substring of the message; empty: success
        std::map<std::string, std::uintmax_t> files;  // the destination afterwards
    };
    // Zeros compress to almost nothing, which keeps the archive small while the output would be 2
    // MiB.
    const std::string zeros(2u << 20, '\0');  // far more than the 1 KiB the bombs declare
    const std::string text = sample(100000, 7);
    const std::uint64_t KiB = 1024;

    // Ten directory entries point to one local header through same_header_as. The payload is
    // stored once, but unpacking all the entries would give 20 MiB.
    std::vector<ZipMember> shared{{"bomb0.bin", zeros, ZIP_BZIP2}};
    for (std::size_t i = 1; i < 10; ++i)
        shared.push_back(changed(ZipMember{"bomb" + std::to_string(i) + ".bin", zeros, ZIP_BZIP2},
                                 [](ZipMember& m) { m.same_header_as = 0; }));
    // Changes only the declared size and leaves the content alone, so the two disagree.
    auto declared = [](std::uint64_t size) { return [size](ZipMember& m) { m.uncompressed_size = size; }; };
    // Raises both sizes by the same amount, as a stored member needs equal ones; only its extent
    // is then wrong. "first.txt" holds 10 bytes and claims 30, so its data would reach into the
    // header of "second.txt".
    auto stored_over = [](std::uint64_t extra) {
        return [extra](ZipMember& m) {
            m.compressed_size = m.content.size() + extra;
            m.uncompressed_size = m.content.size() + extra;
        };
    };
    auto descriptor = [](ZipMember& m) { m.data_descriptor = true; };
    // Sets the dictionary size in the LZMA header. A decoder may reserve that much memory before
    // it has produced a byte, so the size has to be checked first.
    auto dictionary = [](std::uint32_t size) { return [size](ZipMember& m) { m.lzma_dictionary = size; }; };
    // This is the signature of a Zip64 locator, a record of 20 bytes that stands directly before
    // the end record. The comment of the last directory entry ends at the same place, so 4 bytes
    // of signature and 16 of filler look exactly like one. The reader has to check where the
    // supposed locator points before it relies on it.
    const std::string locator_like = std::string("PK\x06\x07", 4);

    // Layout faults leave no files, not even an "ok.txt" that comes first. A bomb leaves exactly
    // the 1024 bytes it declared. An oversized dictionary is found only when its member is
    // reached, so there "ok.txt" stays but "l.bin" is not created.
    const std::vector<Case> cases = {
        {"ten entries share one bzip2 member", shared, {}, "одним локальным заголовком", {}},
        {"member data overlaps the next member",
         {changed(ZipMember{"first.txt", "0123456789"}, stored_over(20)), {"second.txt", "2"}},
         {},
         "перекрываются",
         {}},
        {"member data runs into the central directory",
         {{"ok.txt", "1"}, changed(ZipMember{"only.txt", "x"}, stored_over(10))},
         {},
         "центральный каталог",
         {}},
        {"local header with another method",
         {{"ok.txt", "1"}, changed(ZipMember{"m.txt", "abc"}, [](ZipMember& m) { m.local_method = ZIP_DEFLATE; })},
         {},
         "локальный заголовок не совпадает",
         {}},
        {"local header with another CRC",
         {changed(ZipMember{"c.txt", "abc"}, [](ZipMember& m) { m.local_crc = 1; })},
         {},
         "локальный заголовок не совпадает",
         {}},
        {"local header with another size",
         {changed(ZipMember{"s.txt", text, ZIP_DEFLATE}, [](ZipMember& m) { m.local_uncompressed_size = 100001; })},
         {},
         "локальный заголовок не совпадает",
         {}},
        {"local header with another compressed size",
         {changed(ZipMember{"s.txt", text, ZIP_DEFLATE}, [](ZipMember& m) { m.local_compressed_size = 5; })},
         {},
         "локальный заголовок не совпадает",
         {}},
        {"data descriptor that agrees",
         {changed(ZipMember{"d.txt", text, ZIP_DEFLATE}, descriptor), {"e.txt", "e"}},
         {},
         "",
         {{"d.txt", text.size()}, {"e.txt", 1}}},
        {"Zip64 data descriptor that agrees",
         {changed(ZipMember{"d.txt", text, ZIP_DEFLATE}, [](ZipMember& m) { m.data_descriptor = m.zip64 = true; })},
         {},
         "",
         {{"d.txt", text.size()}}},
        {"data descriptor with another CRC",
         {changed(ZipMember{"d.txt", text, ZIP_DEFLATE},
                  [](ZipMember& m) {
                      // With a descriptor, the CRC and the sizes follow the data, so the altered
                      // value is expected to be found there and the message names the descriptor,
                      // not the local header.
                      m.data_descriptor = true;
                      m.local_crc = 7;
                  })},
         {},
         "дескриптор данных не совпадает",
         {}},
        {"data descriptor with another size",
         {changed(ZipMember{"d.txt", text, ZIP_DEFLATE},
                  [](ZipMember& m) {
                      // The same for the size: the descriptor says 1 while the directory gives the
                      // real 100000, and the archive is refused before unpacking.
                      m.data_descriptor = true;
                      m.local_uncompressed_size = 1;
                  })},
         {},
         "дескриптор данных не совпадает",
         {}},
        {"end record counts more entries", {{"a.txt", "a"}, {"b.txt", "b"}}, {3}, "число записей", {}},
        {"end record counts fewer entries", {{"a.txt", "a"}, {"b.txt", "b"}}, {1}, "число записей", {}},
        {"bytes before the end record that read like a Zip64 locator",
         {{"a.txt", "a"},
          changed(ZipMember{"b.txt", "b"}, [&](ZipMember& m) { m.comment = locator_like + std::string(16, 'z'); })},
         {},
         "",
         {{"a.txt", 1}, {"b.txt", 1}}},
        {"a Zip64 locator look-alike that names offset 0",
         {changed(ZipMember{"b.txt", "b"}, [&](ZipMember& m) { m.comment = locator_like + std::string(16, '\0'); })},
         {},
         "",
         {{"b.txt", 1}}},
        {"valid Zip64 end record", {{"a.txt", "a"}, {"b/", ""}}, {std::nullopt, true}, "", {{"a.txt", 1}, {"b/", 0}}},
        {"stored member longer than declared",
         {changed(ZipMember{"bomb.bin", std::string(32 * KiB, 'a')}, declared(KiB))},
         {},
         "больше заявленного",
         {{"bomb.bin", KiB}}},
        {"deflate bomb",
         {changed(ZipMember{"bomb.bin", zeros, ZIP_DEFLATE}, declared(KiB))},
         {},
         "больше заявленного",
         {{"bomb.bin", KiB}}},
        {"bzip2 bomb",
         {changed(ZipMember{"bomb.bin", zeros, ZIP_BZIP2}, declared(KiB))},
         {},
         "больше заявленного",
         {{"bomb.bin", KiB}}},
        // The LZMA decoder is told the declared size and stops there itself.
        {"LZMA bomb",
         {changed(ZipMember{"bomb.bin", zeros, ZIP_LZMA}, declared(KiB))},
         {},
         "bomb.bin",
         {{"bomb.bin", KiB}}},
        {"member shorter than declared",
         {changed(ZipMember{"short.bin", text, ZIP_DEFLATE}, declared(4 * text.size()))},
         {},
         "меньше заявленного",
         {{"short.bin", 0}}},
        // 4 GiB and more is read like any other size; the low 32 bits match the real ones here.
        {"member declaring 4 GiB more than it holds",
         {changed(ZipMember{"big.bin", text, ZIP_DEFLATE},
                  [&](ZipMember& m) {
                      // Zip64 is needed because the size exceeds 32 bits. A reader that kept only
                      // the low 32 bits would see 100000, the true length, and accept the member.
                      m.zip64 = true;
                      m.uncompressed_size = (4ull << 30) + text.size();
                  })},
         {},
         "меньше заявленного",
         {{"big.bin", text.size()}}},
        {"LZMA with an 8 MiB dictionary",
         {changed(ZipMember{"l.bin", text, ZIP_LZMA}, dictionary(8u << 20))},
         {},
         "",
         {{"l.bin", text.size()}}},
        {"LZMA with a 64 MiB dictionary",
         {changed(ZipMember{"l.bin", text, ZIP_LZMA}, dictionary(LZMA_DICTIONARY_LIMIT))},
         {},
         "",
         {{"l.bin", text.size()}}},
        {"LZMA with a dictionary just above the limit",
         {{"ok.txt", "1"}, changed(ZipMember{"l.bin", text, ZIP_LZMA}, dictionary(LZMA_DICTIONARY_LIMIT + 1))},
         {},
         "Словарь LZMA",
         {{"ok.txt", 1}}},
        {"LZMA with a 4 GiB dictionary",
         {changed(ZipMember{"l.bin", text, ZIP_LZMA}, dictionary(0xFFFFFFFFu))},
         {},
         "Словарь LZMA",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        write_zip(tmp.path / "a.zip", c.members, c.options);
        // Shows that the harm could not be guessed from the archive itself: each one is below 64
        // KiB, whatever it declares or unpacks to.
        EXPECT_LT(fs::file_size(tmp.path / "a.zip"), 64 * KiB);
        // Only the extraction runs in the limited child; the archive is built and the results are
        // compared in the test process.
        const std::string failure = bounded_extract(tmp.path / "a.zip", tmp.path / "out");
        if (c.failure.empty()) EXPECT_EQ(failure, "(no failure)");
        else EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // Exact sizes are compared, so a bomb that wrote even one byte beyond its declared size
        // would fail here.
        EXPECT_EQ(sizes(tmp.path / "out"), c.files);
        // Collects what lies beside the archive and the destination; there has to be nothing,
        // however the extraction ended.
        std::set<std::string> around;
        for (const auto& entry : tree(tmp.path))
            if (entry != "a.zip" && entry != "out/" && entry.rfind("out/", 0) != 0) around.insert(entry);
        EXPECT_EQ(around, std::set<std::string>{});
    }
}
#endif

// Links planted in the destination before the extraction: nothing is
// written through one, wherever it points.
TEST(SafeExtract, LinksInTheDestinationAreNeverWrittenThrough) {
    struct Case {
        std::string label;
        std::string member;
        // Runs after "out", "elsewhere" and the victim file have been created and before the
        // extraction, so a link can point to something that exists.
        std::function<void(const fs::path& base)> plant;  // base holds "out", the destination
        std::string failure;                              // empty: success
    };
    // In the first case the name climbs out of "out" and returns, but without ".." it would be
    // written through the link out/out. The dangling link matters because opening it for writing
    // would create its target, although an existence check calls it missing. A link that stays
    // inside the destination is refused as well. The last case uses the same member name with no
    // link, to show that the link is the reason for the refusal.
    const std::vector<Case> cases = {
        {"link named like the destination, reached by ..", "../out/x.txt",
         [](const fs::path& base) { fs::create_directory_symlink(base / "elsewhere", base / "out" / "out"); },
         "Недопустимый путь в архиве: ../out/x.txt"},
        {"file link to a file outside", "f.txt",
         [](const fs::path& base) { fs::create_symlink(base / "victim.txt", base / "out" / "f.txt"); },
         "Недопустимый путь в архиве: f.txt"},
        {"dangling file link", "new.txt",
         [](const fs::path& base) { fs::create_symlink(base / "elsewhere" / "created.txt", base / "out" / "new.txt"); },
         "Недопустимый путь в архиве: new.txt"},
        {"folder link inside the destination", "in/x.txt",
         [](const fs::path& base) {
             // The link's target is relative and so is read from "out", the folder that holds the
             // link.
             fs::create_directories(base / "out" / "real");
             fs::create_directory_symlink("real", base / "out" / "in");
         },
         "Недопустимый путь в архиве: in/x.txt"},
        {"directory entry through a folder link", "in/",
         [](const fs::path& base) {
             // A folder entry carries no data, but creating it would still pass through the link,
             // so it is refused like a file.
             fs::create_directories(base / "out" / "real");
             fs::create_directory_symlink("real", base / "out" / "in");
         },
         "Недопустимый путь в архиве: in/"},
        {"no link", "in/x.txt", [](const fs::path&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        fs::create_directories(tmp.path / "out");
        fs::create_directories(tmp.path / "elsewhere");
        write_file(tmp.path / "victim.txt", "keep");
        c.plant(tmp.path);
        write_zip(tmp.path / "a.zip", {{c.member, c.member.back() == '/' ? "" : "payload"}});
        const std::string failure = failure_of([&] { safe_extract(tmp.path / "a.zip", tmp.path / "out"); });
        // The whole message is compared, so the refusal has to quote the member name as it stands
        // in the archive.
        EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
        // Checks the places the links lead to, since a message alone would not show that something
        // had been written before the refusal.
        EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
        EXPECT_EQ(read_file(tmp.path / "victim.txt"), "keep");
        // Only the cases with a link inside the destination create "real"; it must stay empty
        // although it is itself within bounds.
        if (fs::exists(tmp.path / "out" / "real")) {
            EXPECT_TRUE(fs::is_empty(tmp.path / "out" / "real"));
        }
        if (c.failure.empty()) {
            EXPECT_EQ(read_file(tmp.path / "out" / "in" / "x.txt"), "payload");
        }
    }
}
