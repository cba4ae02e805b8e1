// Atomic writes and copies on a real Windows file system: replacement in one
// step, times and the read-only attribute carried, UTF-8 names; the one
// recursive delete, which removes a junction or link itself and never enters it;
// the temporary file held for a reader that trusts it; the folder held open
// while entries are removed from it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/tempfile.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::child_program;
using wintest::read_all;
using wintest::TempDir;
using wintest::write_text;

namespace {

WIN32_FILE_ATTRIBUTE_DATA attributes_of(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << path;
    return data;
}

unsigned long long ticks(const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME filetime(unsigned long long value) {
    return FILETIME{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
}

void set_times(const fs::path& path, unsigned long long access, unsigned long long write) {
    HANDLE file =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME a = filetime(access), w = filetime(write);
    ASSERT_TRUE(::SetFileTime(file, nullptr, &a, &w));
    ::CloseHandle(file);
}

// 2001-09-09 and 2033-05-18, in 100 ns units since 1601, with odd fractions.
constexpr unsigned long long ACCESS = 126444384001234567ULL;
constexpr unsigned long long WRITE = 136532448009876543ULL;

}  // namespace

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoSibling) {
    TempDir dir;
    fs::path target = dir.path / "lumvale_updater.ini";
    write_file_atomically(target, "first line\r\nsecond\r\n");
    write_file_atomically(target, "x\r\n");
    EXPECT_EQ(read_all(target), "x\r\n");
    EXPECT_FALSE(fs::exists(dir.path / "lumvale_updater.ini.tmp"));
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
    TempDir dir;
    fs::path target = dir.path / "settings.ini";
    write_file_atomically(target, "old");
    fs::create_directory(dir.path / "settings.ini.tmp");  // the sibling cannot be made
    EXPECT_THROW(write_file_atomically(target, "new"), Error);
    EXPECT_EQ(read_all(target), "old");
    fs::remove(dir.path / "settings.ini.tmp");

    // Open by someone who does not share deletion: the rename fails, the file stays whole.
    HANDLE holder = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    try {
        write_file_atomically(target, "new");
        ADD_FAILURE() << "replacing a file held open without delete sharing succeeded";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("settings.ini"), std::string::npos) << error.what();
    }
    ::CloseHandle(holder);
    EXPECT_EQ(read_all(target), "old");
    EXPECT_FALSE(fs::exists(dir.path / "settings.ini.tmp"));
}

TEST(Files, CopyCarriesContentTimesAndReadOnlyAttribute) {
    TempDir dir;
    fs::path source = dir.path / "data.win", target = dir.path / "sub" / "data.win";
    std::string content(3 << 20, 'x');
    content += "tail";
    write_text(source, content);
    set_times(source, ACCESS, WRITE);
    ASSERT_TRUE(::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
    fs::create_directories(target.parent_path());
    write_text(target, "old content");

    copy_file_atomically(source, target);
    WIN32_FILE_ATTRIBUTE_DATA copied = attributes_of(target);  // before reading it
    EXPECT_EQ(ticks(copied.ftLastWriteTime), WRITE);
    EXPECT_EQ(ticks(copied.ftLastAccessTime), ACCESS);
    EXPECT_TRUE(copied.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_all(target), content);
    EXPECT_FALSE(fs::exists(dir.path / "sub" / "data.win.lumvale-tmp"));

    // A writable source makes a writable copy, also over a file that was not.
    fs::path other = dir.path / "other.bin";
    write_text(other, "fresh");
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL));
    copy_file_atomically(other, target);
    EXPECT_FALSE(attributes_of(target).dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_all(target), "fresh");
}

TEST(Files, FailedCopyLeavesTargetAndNoTemporary) {
    TempDir dir;
    fs::path target = dir.path / "data.win";
    write_text(target, "game");
    EXPECT_THROW(copy_file_atomically(dir.path / "missing.win", target), Error);
    EXPECT_EQ(read_all(target), "game");

    write_text(dir.path / "new.win", "patched");
    HANDLE holder = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_THROW(copy_file_atomically(dir.path / "new.win", target), Error);
    ::CloseHandle(holder);
    EXPECT_EQ(read_all(target), "game");
    EXPECT_FALSE(fs::exists(dir.path / "data.win.lumvale-tmp"));
}

TEST(Files, CopyTimesAndSync) {
    TempDir dir;
    fs::path source = dir.path / "a", target = dir.path / "b";
    write_text(source, "a");
    write_text(target, "b");
    set_times(source, ACCESS, WRITE);
    copy_file_times(source, target);
    WIN32_FILE_ATTRIBUTE_DATA data = attributes_of(target);
    EXPECT_EQ(ticks(data.ftLastWriteTime), WRITE);
    EXPECT_EQ(ticks(data.ftLastAccessTime), ACCESS);
    EXPECT_NO_THROW(sync_file(target));
    EXPECT_THROW(sync_file(dir.path / "missing"), Error);
    EXPECT_THROW(copy_file_times(dir.path / "missing", target), Error);
}

TEST(Files, Utf8NamesMapToTheWideNames) {
    TempDir dir;
    fs::path folder = dir.path / path_from_utf8("Игра «Δ»");
    fs::create_directory(folder);
    write_file_atomically(folder / path_from_utf8("файл.ini"), "ok");
    // Found under the UTF-16 name Windows itself uses.
    std::wstring wide =
        dir.path.wstring() + L"\\\u0418\u0433\u0440\u0430 \u00ab\u0394\u00bb\\\u0444\u0430\u0439\u043b.ini";
    EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(path_to_utf8(fs::path(wide)), path_to_utf8(dir.path) + "\\Игра «Δ»\\файл.ini");
    EXPECT_EQ(path_from_utf8(path_to_utf8(fs::path(wide))), fs::path(wide));
}

namespace {

// A link at `link` to the folder `target`: a junction where the system makes
// one, else a directory symbolic link. False when it can make neither.
bool make_folder_link(const fs::path& link, const fs::path& target) {
    if (wintest::make_junction(link, target)) return true;
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// A stale staging folder holding a junction into the user's documents (and
// one standing in a staging folder's place): the delete takes the junctions
// themselves and nothing behind them.
TEST(Files, RemoveTreeRemovesAJunctionItselfNeverWhatItNames) {
    TempDir dir;
    const fs::path documents = dir.path / "Documents";
    fs::create_directories(documents / "sub");
    write_text(documents / "document.txt", "years of work");
    write_text(documents / "sub" / "photo.jpg", "photo");
    const fs::path staging = dir.path / "lumvale_update_1.2_x";
    fs::create_directories(staging / "extracted");
    write_text(staging / "patch.zip", "zip");
    if (!make_folder_link(staging / "extracted" / "lang", documents))
        GTEST_SKIP()
            << "this system makes neither a junction nor a directory link (Wine 8 answers ERROR_NOT_SUPPORTED)";
    ASSERT_TRUE(make_folder_link(dir.path / "lumvale_update_stale", documents));
    // On Windows the documents are reachable through the junction; Wine 8
    // makes a link that it does not follow, which shows the delete all the same.
    const bool followed = read_all(staging / "extracted" / "lang" / "document.txt") == "years of work";
    if (!followed) std::printf("note: this system does not follow the link it made\n");

    EXPECT_TRUE(remove_tree(staging));
    EXPECT_TRUE(remove_tree(dir.path / "lumvale_update_stale"));

    EXPECT_EQ(::GetFileAttributesW(staging.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((dir.path / "lumvale_update_stale").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_all(documents / "document.txt"), "years of work");
    EXPECT_EQ(read_all(documents / "sub" / "photo.jpg"), "photo");
    EXPECT_TRUE(is_link(dir.path / "Documents") == false);
}

// Without any link: nested folders, read-only files and a read-only folder all
// go, by handle, and a missing path is no failure.
TEST(Files, RemoveTreeTakesReadOnlyEntriesAndDeepFolders) {
    TempDir dir;
    const fs::path tree = dir.path / "Lumvale";
    fs::create_directories(tree / "a" / "b" / "c");
    write_text(tree / "lumvale-agent.exe", "agent");
    write_text(tree / "a" / "b" / "c" / path_from_utf8("журнал.log"), "log");
    ASSERT_TRUE(::SetFileAttributesW((tree / "lumvale-agent.exe").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW((tree / "a" / "b").c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));

    EXPECT_TRUE(remove_tree(tree));
    EXPECT_EQ(::GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(fs::exists(dir.path));
    EXPECT_TRUE(remove_tree(dir.path / "never" / "deeper"));
    EXPECT_FALSE(is_link(dir.path));
}

// A file held open without delete sharing stays, and the answer says so.
TEST(Files, RemoveTreeReportsWhatIsLeft) {
    TempDir dir;
    const fs::path tree = dir.path / "Lumvale";
    fs::create_directories(tree);
    write_text(tree / "held.log", "held");
    write_text(tree / "free.log", "free");
    HANDLE held =
        ::CreateFileW((tree / "held.log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_EQ(read_all(tree / "held.log"), "held");
    EXPECT_EQ(::GetFileAttributesW((tree / "free.log").c_str()), INVALID_FILE_ATTRIBUTES);
    ::CloseHandle(held);
    EXPECT_TRUE(remove_tree(tree));
}

// A held folder cannot be renamed or replaced while it is held (no delete
// sharing); its entries go through it, read-only ones and a folder with
// content included, and then the folder itself through its own handle.
// Once released it can be renamed again.
TEST(Files, HeldFolderIsNotRenamedWhileHeldAndItsEntriesGo) {
    TempDir dir;
    const fs::path home = dir.path / "Local" / "Lumvale";
    const fs::path moved = dir.path / "Local" / "Lumvale.moved";
    fs::create_directories(home / "sub" / "deeper");
    write_text(home / "lumvale-agent.exe", "agent");
    write_text(home / "sub" / "deeper" / "own.bin", "own");
    ASSERT_TRUE(::SetFileAttributesW((home / "lumvale-agent.exe").c_str(), FILE_ATTRIBUTE_READONLY));
    {
        HeldFolder held(home);
        EXPECT_FALSE(::MoveFileExW(home.c_str(), moved.c_str(), 0));
        const DWORD error = ::GetLastError();
        EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
        EXPECT_EQ(::GetFileAttributesW(moved.c_str()), INVALID_FILE_ATTRIBUTES);

        std::vector<fs::path> names = held.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<fs::path>{"lumvale-agent.exe", "sub"}));
        for (const char* bad : {"", "..", "sub\\deeper", "sub/deeper"}) EXPECT_FALSE(held.remove(bad)) << bad;
        EXPECT_EQ(read_all(home / "sub" / "deeper" / "own.bin"), "own");
        for (const fs::path& name : names) EXPECT_TRUE(held.remove(name)) << name;
        EXPECT_TRUE(held.remove("never-there"));
        EXPECT_TRUE(held.names().empty());
        EXPECT_TRUE(held.remove_self());
    }
    EXPECT_EQ(::GetFileAttributesW(home.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(::GetFileAttributesW((dir.path / "Local").c_str()), INVALID_FILE_ATTRIBUTES);

    // Not empty: it stays; released, it can be renamed.
    fs::create_directories(home);
    write_text(home / "notes.txt", "the user's");
    {
        HeldFolder held(home);
        EXPECT_FALSE(held.remove_self());
    }
    EXPECT_EQ(read_all(home / "notes.txt"), "the user's");
    EXPECT_TRUE(::MoveFileExW(home.c_str(), moved.c_str(), 0)) << ::GetLastError();

    // Open elsewhere without delete sharing (a process working in it): held
    // all the same, its entries go, and the folder stays.
    const fs::path busy = dir.path / "Busy";
    fs::create_directories(busy);
    write_text(busy / "lumvale-agent.exe", "agent");
    HANDLE other = ::CreateFileW(busy.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    {
        HeldFolder held(busy);
        EXPECT_TRUE(held.remove("lumvale-agent.exe"));
        EXPECT_FALSE(held.remove_self());
    }
    ::CloseHandle(other);
    EXPECT_NE(::GetFileAttributesW(busy.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((busy / "lumvale-agent.exe").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A held folder is opened only where its path names it through no link: a
// junction in its place or above it, or a link above it (under Wine 8,
// which makes no junction, the build's Unix link to a folder), is refused;
// what is behind stays untouched.
TEST(Files, HeldFolderRefusesALinkOnItsPath) {
    TempDir dir;
    const fs::path real = dir.path / "Real" / "Lumvale";
    fs::create_directories(real);
    write_text(real / "lumvale-agent.exe", "agent");
    struct Case {
        const char* name;
        fs::path path;
        bool made;
    };
    const fs::path prepared = running_executable().parent_path() / "link" / "folder_link";
    const Case cases[] = {
        {"a junction in its place", dir.path / "Lumvale", wintest::make_junction(dir.path / "Lumvale", real)},
        {"a junction above it", dir.path / "Linked" / "Lumvale",
         wintest::make_junction(dir.path / "Linked", dir.path / "Real")},
        {"a link above it, made on the Unix side", prepared / "data",
         ::GetFileAttributesW((prepared / "data" / "marker").c_str()) != INVALID_FILE_ATTRIBUTES},
    };
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made) {
            std::printf("note: not made here: %s\n", c.name);
            continue;
        }
        ++tried;
        EXPECT_THROW(HeldFolder held(c.path), LinkInPath);
    }
    if (tried == 0) GTEST_SKIP() << "this system makes no link here";
    EXPECT_EQ(read_all(real / "lumvale-agent.exe"), "agent");
    // The real folder by its own path opens; a file does not.
    EXPECT_NO_THROW(HeldFolder held(real));
    EXPECT_THROW(HeldFolder held(real / "lumvale-agent.exe"), Error);
}

// The settings file's temporary sibling planted as a link to another file:
// the write goes to a new file, never through the link.
TEST(Files, AtomicWriteNeverWritesThroughAPlantedSibling) {
    TempDir dir;
    write_text(dir.path / "precious.txt", "precious bytes");
    const fs::path sibling = dir.path / "lumvale_updater.ini.tmp";
    if (!::CreateSymbolicLinkW(sibling.c_str(), (dir.path / "precious.txt").c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !(::GetFileAttributesW(sibling.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system makes no file symbolic link here";
    write_file_atomically(dir.path / "lumvale_updater.ini", "[LUMVALE]\r\n");
    EXPECT_EQ(read_all(dir.path / "precious.txt"), "precious bytes");
    EXPECT_EQ(read_all(dir.path / "lumvale_updater.ini"), "[LUMVALE]\r\n");
}

// The claim on the kept archive folder: a second claim is refused while the
// first lives (no sharing of the lock file), taken again once it is gone,
// with the lock file gone as well; a folder standing at the lock file's name
// is never taken for it.
TEST(Files, PrivateFileIsNewAndWrittenWhole) {
    TempDir dir;
    const fs::path key = dir.path / "key.pem";
    create_private_file(key, "secret");
    EXPECT_EQ(read_all(key), "secret");
    EXPECT_THROW(create_private_file(key, "other"), Error);
    EXPECT_EQ(read_all(key), "secret");
}

// A pinned file keeps writers out while it is held; a shared one lets them
// in (an archive someone else still has open), and both read by offset.
TEST(Files, PinnedFileSharesWritingOnlyWhenAsked) {
    TempDir dir;
    const fs::path file = dir.path / "a.zip";
    write_text(file, "0123456789");
    auto writer_opens = [&] {
        HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        if (writer == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(writer);
        return true;
    };
    struct Case {
        FileHold hold;
        bool writable;
    };
    for (const Case& c : {Case{FileHold::Pinned, false}, Case{FileHold::Shared, true}}) {
        PinnedFile held(file, c.hold);
        char buffer[4] = {};
        EXPECT_EQ(held.size(), 10u);
        ASSERT_EQ(held.read_at(6, buffer, sizeof buffer), 4u);
        EXPECT_EQ(std::string(buffer, 4), "6789");
        EXPECT_EQ(writer_opens(), c.writable);
    }
    EXPECT_THROW(PinnedFile folder(dir.path, FileHold::Shared), Error);
}

TEST(Files, FileLockIsExclusiveWhileHeld) {
    TempDir dir;
    const fs::path lock = dir.path / "lumvale_download.lock";
    {
        const auto first = FileLock::try_lock(lock);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(FileLock::try_lock(lock), nullptr);
    }
    EXPECT_EQ(::GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES) << "the lock file stays";
    EXPECT_NE(FileLock::try_lock(lock), nullptr);
    fs::create_directories(dir.path / "folder.lock");
    EXPECT_EQ(FileLock::try_lock(dir.path / "folder.lock"), nullptr);
}

// A running program that copies itself copies the image it was started
// from: renaming the running file aside and putting another file under its
// name (which any program of the user's may do to a program in a folder the
// user can write) changes nothing in the copy.
TEST(Files, SelfCopyIsTheRunningImageAfterItsFileWasSwapped) {
    TempDir dir;
    const fs::path program = dir.path / "update.exe";
    fs::copy_file(child_program(), program);
    const std::string image = read_all(program);
    const fs::path ready = dir.path / "ready", go = dir.path / "go", target = dir.path / "game" / "update.exe";
    fs::create_directories(target.parent_path());
    std::wstring line = L"\"" + program.native() + L"\" self-copy \"" + ready.native() + L"\" \"" + go.native() +
                        L"\" \"" + target.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                 nullptr, &startup, &process));
    for (int waited = 0; !fs::exists(ready) && waited < 30000; waited += 10) {
        if (::WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
    }
    EXPECT_TRUE(fs::exists(ready)) << "the helper ended before it was ready";
    // While it is held, nobody may write the image in place.
    HANDLE writer =
        ::CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    // The running file renamed aside, another one under its name.
    EXPECT_TRUE(::MoveFileW(program.c_str(), (program.native() + L".old").c_str())) << ::GetLastError();
    write_text(program, "impostor");
    write_text(go, "go");
    const bool ended = ::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    DWORD code = 99;
    ::GetExitCodeProcess(process.hProcess, &code);
    if (!ended) ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(read_all(target) == image) << "not the running image";
}

namespace {

// The user's temporary folder moved to a folder of the test's own, or to
// `folder`.
struct ScopedTempFolder {
    TempDir dir;
    std::optional<std::string> tmp = get_env("TMP"), temp = get_env("TEMP");
    explicit ScopedTempFolder(const std::optional<fs::path>& folder = std::nullopt) {
        set_env("TMP", path_to_utf8(folder.value_or(dir.path)));
        set_env("TEMP", path_to_utf8(folder.value_or(dir.path)));
    }
    ~ScopedTempFolder() {
        set_env("TMP", tmp);
        set_env("TEMP", temp);
    }
};

// The names in `dir`, sorted, with the file name of `own` written as ".xml".
std::vector<std::string> names_in(const fs::path& dir, const fs::path& own) {
    const std::string own_name = path_to_utf8(own.filename());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = path_to_utf8(entry.path().filename());
        if (name.rfind(own_name, 0) == 0) name = ".xml" + name.substr(own_name.size());
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Held, the file can be read by its path, by this process and by another,
// but neither can write, truncate, replace, rename or delete it; it goes with
// its holder. Every attempt gets through on a file that is not held.
TEST(Files, HeldTempFileIsReadOnlyToEveryoneWhileHeld) {
    ScopedTempFolder temp;
    const std::string content = std::string("\xff\xfe<\0T\0", 6) + std::string(40000, 'x');
    const fs::path plain = temp.dir.path / "plain.xml";
    write_text(plain, content);
    for (const auto& attempt : wintest::tamper_with(plain)) EXPECT_EQ(attempt.error, 0u) << "plain: " << attempt.name;
    EXPECT_FALSE(fs::exists(plain)) << "the last attempt deletes it";

    fs::path path;
    {
        HeldTempFile held("lumvale-held-", ".xml", content);
        path = held.path();
        EXPECT_TRUE(fs::equivalent(path.parent_path(), temp.dir.path));
        EXPECT_EQ(path.extension(), ".xml");
        const std::vector<wintest::Attempt> here = wintest::tamper_with(path);
        const std::vector<wintest::Attempt> child = wintest::tamper_from_child(path);
        EXPECT_EQ(wintest::attempt_names(child), wintest::attempt_names(here));
        for (const auto* attempts : {&here, &child}) {
            const char* who = attempts == &here ? "this process" : "another process";
            for (const wintest::Attempt& attempt : *attempts) {
                if (attempt.name == "read") {
                    EXPECT_EQ(attempt.error, 0u) << who;
                } else {
                    EXPECT_NE(attempt.error, 0u) << who << ": " << attempt.name;
                }
            }
        }
        EXPECT_EQ(read_all(path), content);
        EXPECT_EQ(names_in(temp.dir.path, path), std::vector<std::string>{".xml"});
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(temp.dir.path));
}

// Held, the file is named by its final path: a junction (under Wine 8 a Unix
// link made by the cross build) on the way to the temporary folder could be
// pointed elsewhere while it is held; the folders it leads to cannot.
TEST(Files, HeldTempFileIsNamedByItsFinalPath) {
    TempDir dir;
    fs::path link = dir.path / "junction", real = dir.path / "real-temp";
    fs::create_directories(real);
    if (!wintest::make_junction(link, real)) {
        link = running_executable().parent_path() / "link" / "folder_link";
        real = running_executable().parent_path() / "link" / "folder_target";
        if (::GetFileAttributesW((link / "data").c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    ScopedTempFolder temp(link);
    fs::path path;
    {
        HeldTempFile held("lumvale-held-", ".xml", "through a link");
        path = held.path();
        std::error_code error;
        EXPECT_EQ(path.parent_path(), resolve_path(real, error)) << path.string();
        EXPECT_EQ(read_all(path), "through a link");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(real / path.filename()));
}

// Between the writing and the holding the user could reach the file: a file
// changed, swapped or still open to someone else is refused. The file written
// goes when it can; what was put in its place stays.
TEST(Files, HeldTempFileRefusesAFileChangedOrOpenBeforeItIsHeld) {
    const std::string content = "<Task>the definition</Task>";
    struct Case {
        const char* name;
        // Acts on the file; what it returns runs once the holding has failed.
        std::function<std::function<void()>(const fs::path&)> act;
        std::optional<std::vector<std::string>> left;  // nullopt: the system decides
    };
    auto keep_open = [](DWORD access, DWORD share) {
        return [=](const fs::path& p) -> std::function<void()> {
            HANDLE handle = ::CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(handle, INVALID_HANDLE_VALUE);
            return [handle] { ::CloseHandle(handle); };
        };
    };
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const Case cases[] = {
        {"rewritten in place",
         [](const fs::path& p) -> std::function<void()> {
             write_text(p, "<Task>another one!!!</Task>");
             return [] {};
         },
         std::vector<std::string>{}},
        {"swapped for a copy",
         [&](const fs::path& p) -> std::function<void()> {
             EXPECT_TRUE(::MoveFileExW(p.c_str(), (p.wstring() + L".moved").c_str(), 0));
             write_text(p, content);
             return [] {};
         },
         std::vector<std::string>{".xml", ".xml.moved"}},
        {"open for writing", keep_open(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
         std::vector<std::string>{".xml"}},
        {"open for writing, sharing all", keep_open(GENERIC_WRITE, all), std::vector<std::string>{}},
        {"open to delete", keep_open(DELETE, all), std::vector<std::string>{}},
        {"mapped for writing",
         [](const fs::path& p) -> std::function<void()> {
             HANDLE file = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
             EXPECT_NE(file, INVALID_HANDLE_VALUE);
             HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
             EXPECT_NE(mapping, nullptr);
             void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
             EXPECT_NE(view, nullptr);
             // Only the view is left: it can write the file with no handle open.
             ::CloseHandle(mapping);
             ::CloseHandle(file);
             return [view] { ::UnmapViewOfFile(view); };
         },
         std::nullopt},
        {"deleted",
         [](const fs::path& p) -> std::function<void()> {
             EXPECT_TRUE(::DeleteFileW(p.c_str()));
             return [] {};
         },
         std::vector<std::string>{}},
        {"the hook fails", [](const fs::path&) -> std::function<void()> { throw Error("stopped"); },
         std::vector<std::string>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempFolder temp;
        fs::path path;
        std::function<void()> after = [] {};
        EXPECT_THROW(HeldTempFile("lumvale-held-", ".xml", content,
                                  [&](const fs::path& p) {
                                      path = p;
                                      after = c.act(p);
                                  }),
                     Error);
        after();
        ASSERT_FALSE(path.empty());
        if (c.left) {
            EXPECT_EQ(names_in(temp.dir.path, path), *c.left);
        }
    }
}

// The volume a path lies on is told by its serial number, as the drive's
// root reports it: the same for every folder and file of the drive, none for
// a path that is not there. A folder link is followed to where it leads.
TEST(Files, VolumeIdentityIsTheVolumesSerial) {
    TempDir temp;
    fs::create_directories(temp.path / "sub");
    write_text(temp.path / "sub" / "file", "x");
    const std::optional<VolumeIdentity> folder = volume_identity(temp.path);
    ASSERT_TRUE(folder);
    EXPECT_EQ(volume_identity(temp.path / "sub"), folder);
    EXPECT_EQ(volume_identity(temp.path / "sub" / "file"), folder);
    EXPECT_FALSE(volume_identity(temp.path / "gone"));
    EXPECT_FALSE(volume_identity(temp.path / "gone" / "deeper"));

    wchar_t root[MAX_PATH + 1] = {0};
    ASSERT_TRUE(::GetVolumePathNameW(temp.path.c_str(), root, MAX_PATH));
    DWORD serial = 0;
    ASSERT_TRUE(::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(folder->device, serial);
    EXPECT_EQ(volume_identity(root), folder);
}

// The C++ library describes file-system errors in English on Windows
// ("Not a directory"); the player reads them in Russian, whatever category
// the library reports a code in.
TEST(WindowsErrors, FileSystemErrorsReadInRussian) {
    TempDir temp;
    const fs::path file = temp.path / "file.txt";
    write_text(file, "x");
    std::error_code ec;
    fs::create_directories(file / "inner", ec);
    ASSERT_TRUE(ec);
    const std::string text = error_code_text(ec);
    EXPECT_EQ(text.find("directory"), std::string::npos) << text;
    EXPECT_EQ(text.find("системная ошибка"), std::string::npos)
        << text << " (" << ec.value() << " " << ec.category().name() << ")";
    try {
        fs::create_directories(file / "inner");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& error) {
        const std::string shown = error_text(error);
        EXPECT_EQ(shown.rfind("Ошибка при работе с файлами ", 0), 0u) << shown;
        EXPECT_EQ(shown.find(ec.message()), std::string::npos) << shown;
    }
    struct Case {
        int code;
        const char* expected;
    };
    const Case cases[] = {{ERROR_SHARING_VIOLATION, "файл занят другой программой"},
                          {ERROR_ACCESS_DENIED, "нет доступа"},
                          {ERROR_DISK_FULL, "на диске нет места"},
                          {ERROR_DIRECTORY, "это не папка"},
                          {ERROR_PATH_NOT_FOUND, "путь не найден"}};
    for (const Case& c : cases)
        EXPECT_EQ(error_code_text(std::error_code(c.code, std::system_category())), c.expected) << c.code;
}
