#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/mutex.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/tempfile.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file_or_empty;
using lumvale::test::ScopedEnv;
using lumvale::test::TempDir;

TEST(Platform, HostIsOtherOnLinuxAndLineSeparators) {
    EXPECT_EQ(host_platform(), Platform::Other);
    EXPECT_STREQ(line_separator(Platform::Windows), "\r\n");
    EXPECT_STREQ(line_separator(Platform::Mac), "\n");
    EXPECT_TRUE(running_executable().is_absolute());
    EXPECT_EQ(running_executable().filename(), "platform_platform_test");
}

// The cores counted are those the process may run on, not the machine's:
// narrowed to one, the count is one; given back, it is the mask's again.
TEST(Processes, UsableCoresFollowTheAffinityMask) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "this process may run on one core only";
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = usable_cores();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(narrowed, 1u);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
}

TEST(Files, AtomicWriteReplacesAndLeavesNoSibling) {
    TempDir dir;
    fs::path target = dir.path / "settings.ini";
    write_file_atomically(target, "first");
    write_file_atomically(target, "second\n");
    EXPECT_EQ(read_file_or_empty(target), "second\n");
    EXPECT_FALSE(fs::exists(dir.path / "settings.ini.tmp"));
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
    TempDir dir;
    fs::path target = dir.path / "settings.ini";
    write_file_atomically(target, "old");
    // A folder in place of the sibling makes the write fail.
    fs::create_directory(dir.path / "settings.ini.tmp");
    EXPECT_THROW(write_file_atomically(target, "new"), Error);
    EXPECT_EQ(read_file_or_empty(target), "old");
    // What the write did not make stays where it was.
    EXPECT_TRUE(fs::is_directory(dir.path / "settings.ini.tmp"));
}

TEST(Files, PrivateFileIsTheUsersAloneAndNeverTakesAnEntryOver) {
    TempDir dir;
    const fs::path key = dir.path / "key.pem";
    create_private_file(key, "secret");
    EXPECT_EQ(read_file_or_empty(key), "secret");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file, and a link (even one leading nowhere), are refused
    // and left as they are.
    EXPECT_THROW(create_private_file(key, "other"), Error);
    EXPECT_EQ(read_file_or_empty(key), "secret");
    const fs::path link = dir.path / "link.pem";
    const fs::path aim = dir.path / "aim.pem";
    fs::create_symlink(aim, link);
    EXPECT_THROW(create_private_file(link, "other"), Error);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(aim));
}

namespace {

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

}  // namespace

TEST(Files, PinnedFileOpensOnlyARegularFileAndPinsItThroughNoLink) {
    TempDir dir;
    const fs::path file = dir.path / "a.zip";
    write_file_atomically(file, "0123456789");
    const fs::path link = dir.path / "link.zip";
    fs::create_symlink(file, link);

    EXPECT_THROW(PinnedFile pinned(link), Error);
    PinnedFile shared(link, FileHold::Shared);
    char buffer[4] = {};
    EXPECT_EQ(shared.size(), 10u);
    ASSERT_EQ(shared.read_at(6, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(shared.read_at(8, buffer, sizeof buffer), 2u);

    // A folder or a FIFO is refused at once, whichever the hold, and leaves
    // no descriptor open behind.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::size_t before = open_descriptors();
    for (const FileHold hold : {FileHold::Pinned, FileHold::Shared}) {
        EXPECT_THROW(PinnedFile folder(dir.path, hold), Error);
        EXPECT_THROW(PinnedFile waiting(fifo, hold), Error);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Platform, LocalTimeFollowsTheTimeZone) {
    // A day and a hour into 1970, read in two zones the C library knows
    // without a zone database.
    const std::int64_t moment = 86400 + 3600;
    struct Case {
        const char* zone;
        int hour;
    };
    for (const Case& c : {Case{"UTC0", 1}, Case{"MSK-3", 4}}) {
        ScopedEnv zone("TZ", c.zone);
        ::tzset();
        const std::tm local = local_time(moment);
        EXPECT_EQ(local.tm_year, 70) << c.zone;
        EXPECT_EQ(local.tm_yday, 1) << c.zone;
        EXPECT_EQ(local.tm_hour, c.hour) << c.zone;
    }
    ::tzset();
    const std::tm now = local_time_now();
    EXPECT_GE(now.tm_year, 126);
}

TEST(Files, CopyCarriesModeAndTimes) {
    TempDir dir;
    fs::path source = dir.path / "src.bin", target = dir.path / "sub" / "dst.bin";
    { std::ofstream(source, std::ios::binary) << std::string(3 << 20, 'x') << "tail"; }
    ::chmod(source.c_str(), 0751);
    struct timespec times[2] = {{1000000, 123456789}, {2000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "old content"; }
    copy_file_atomically(source, target);
    struct stat st {};  // before reading the copy, which would touch its access time
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(read_file_or_empty(target), read_file_or_empty(source));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

namespace {

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A backup made as a second name of the game's file keeps the game's bytes
// when the file is then replaced by a rename, as every install does.
TEST(Files, LinkedBackupKeepsTheOldBytesAcrossAReplacement) {
    TempDir dir;
    const fs::path game = dir / "data.win", backup = dir / "data.orig.win",
                   leftover = dir / "data.orig.win.lumvale-tmp";
    lumvale::test::write_file(game, "game bytes");
    lumvale::test::write_file(backup, "stale backup of an older build");
    lumvale::test::write_file(leftover, "left by an interrupted run");
    link_or_copy_atomically(game, backup);
    EXPECT_EQ(read_file_or_empty(backup), "game bytes");
    EXPECT_EQ(inode_of(backup), inode_of(game));  // no copy made
    EXPECT_FALSE(fs::exists(leftover));
    // Again over a backup that already names the game's file (a run killed
    // before it replaced the target): still one name more, no sibling left.
    link_or_copy_atomically(game, backup);
    EXPECT_EQ(inode_of(backup), inode_of(game));
    EXPECT_FALSE(fs::exists(leftover));

    lumvale::test::write_file(dir / "translated.win", "translated bytes");
    copy_file_atomically(dir / "translated.win", game);
    EXPECT_EQ(read_file_or_empty(game), "translated bytes");
    EXPECT_EQ(read_file_or_empty(backup), "game bytes");
}

// A run killed between the link and its rename leaves a sibling that names
// the game's file: the next copy to that name must not write into it.
TEST(Files, CopyNeverWritesThroughALeftoverSibling) {
    TempDir dir;
    const fs::path game = dir / "data.win", backup = dir / "data.orig.win";
    lumvale::test::write_file(game, "game bytes");
    ASSERT_EQ(::link(game.c_str(), (dir / "data.orig.win.lumvale-tmp").c_str()), 0);
    lumvale::test::write_file(dir / "other.win", "other bytes");
    copy_file_atomically(dir / "other.win", backup);
    EXPECT_EQ(read_file_or_empty(backup), "other bytes");
    EXPECT_EQ(read_file_or_empty(game), "game bytes");
    EXPECT_FALSE(fs::exists(dir / "data.orig.win.lumvale-tmp"));
}

// The backup renamed back into place: the game's bytes, mode and times with
// no copy, replacing the translated file in one step.
TEST(Files, ReplaceFileRenamesOverTheTarget) {
    TempDir dir;
    const fs::path target = dir / "data.win", backup = dir / "data.orig.win";
    lumvale::test::write_file(target, "translated bytes");
    lumvale::test::write_file(backup, "game bytes");
    ::chmod(backup.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(backup.c_str(), &before), 0);
    replace_file(backup, target);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file_or_empty(target), "game bytes");
    EXPECT_FALSE(fs::exists(backup));
    // A missing source leaves the target alone and says why, in Russian.
    try {
        replace_file(backup, target);
        ADD_FAILURE() << "no failure";
    } catch (const lumvale::Error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Не удалось заменить " + target.string() + ": ", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(read_file_or_empty(target), "game bytes");
}

// Failures of the C++ library reach the player in Russian; the system's own
// text may follow after a colon. The program's own messages stay as they are.
TEST(Errors, EveryErrorTextIsRussian) {
    const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
    struct Case {
        const char* label;
        std::function<void()> raise;
        std::string expected;
    };
    const Case cases[] = {
        {"a file-system error with two paths",
         [&] { throw fs::filesystem_error("cannot copy", fs::path("/a/b"), fs::path("/c/d"), full); },
         "Ошибка при работе с файлами /a/b, /c/d: на диске нет места"},
        {"a file-system error with one path",
         [&] { throw fs::filesystem_error("cannot create directories", fs::path("/a/b"), full); },
         "Ошибка при работе с файлами /a/b: на диске нет места"},
        {"a file-system error without a path", [&] { throw fs::filesystem_error("x", full); },
         "Ошибка при работе с файлами: на диске нет места"},
        {"a system error", [&] { throw std::system_error(full, "thread"); }, "Системная ошибка: на диске нет места"},
        {"memory", [] { throw std::bad_alloc(); }, "Недостаточно памяти"},
        {"another library's English", [] { throw std::out_of_range("vector::_M_range_check"); },
         "Внутренняя ошибка программы: vector::_M_range_check"},
        {"the program's own", [] { throw lumvale::Error("Не найден файл игры: /x"); }, "Не найден файл игры: /x"},
        // The signature layer's own texts are shown unchanged.
        {"the signature layer's", [] { throw lumvale::Error("guard: signature rejected"); },
         "guard: signature rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& error) {
            EXPECT_EQ(lumvale::error_text(error), c.expected);
        }
    }
}

// The system's codes in Russian, whichever category the C++ library puts
// them in; an unknown one keeps its number and the system's text.
TEST(Errors, SystemCodesReadInRussian) {
    struct Case {
        std::error_code code;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::make_error_code(std::errc::not_a_directory), "это не папка"},
        {std::make_error_code(std::errc::permission_denied), "нет доступа"},
        {std::make_error_code(std::errc::no_space_on_device), "на диске нет места"},
        {std::make_error_code(std::errc::no_such_file_or_directory), "файл или папка не найдены"},
        {std::make_error_code(std::errc::read_only_file_system), "диск защищён от записи"},
        {std::error_code(ENOTDIR, std::system_category()), "это не папка"},
    };
    for (const Case& c : cases) EXPECT_EQ(lumvale::error_code_text(c.code), c.expected) << c.code.message();
    const std::error_code odd(EPROTO, std::generic_category());
    EXPECT_EQ(lumvale::error_code_text(odd), "системная ошибка " + std::to_string(EPROTO) + ": " + odd.message());
}

// A settings file's temporary sibling planted as a link (or a second name)
// of another file: the write replaces it and never writes into that file.
TEST(Files, AtomicWriteNeverWritesThroughALeftoverSibling) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        TempDir dir;
        const fs::path precious = dir / "precious.txt", target = dir / "lumvale_updater.ini";
        lumvale::test::write_file(precious, "precious bytes");
        const fs::path sibling = dir / "lumvale_updater.ini.tmp";
        if (hard) {
            ASSERT_EQ(::link(precious.c_str(), sibling.c_str()), 0);
        } else {
            fs::create_symlink(precious, sibling);
        }
        write_file_atomically(target, "[LUMVALE]\n");
        EXPECT_EQ(read_file_or_empty(precious), "precious bytes");
        EXPECT_EQ(read_file_or_empty(target), "[LUMVALE]\n");
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_FALSE(fs::exists(fs::symlink_status(sibling)));
    }
}

// The one recursive delete: links met anywhere (the root, inside, deep
// down) go as themselves, and what they name outside the tree is untouched.
TEST(Files, RemoveTreeNeverEntersALink) {
    struct Case {
        const char* name;
        // Builds the tree under `root` with links to `outside`; returns the path to delete.
        std::function<fs::path(const fs::path& root, const fs::path& outside)> arrange;
    };
    const std::vector<Case> cases = {
        {"a link to a folder inside the tree",
         [](const fs::path& root, const fs::path& outside) {
             lumvale::test::write_file(root / "tree" / "own.txt", "own");
             fs::create_directory_symlink(outside, root / "tree" / "lumvale_update_x");
             return root / "tree";
         }},
        {"a link deep down, beside read-only and empty folders",
         [](const fs::path& root, const fs::path& outside) {
             lumvale::test::write_file(root / "tree" / "a" / "b" / "c" / "own.bin", "own");
             fs::create_directories(root / "tree" / "empty" / "deeper");
             fs::create_directory_symlink(outside, root / "tree" / "a" / "b" / "link");
             fs::create_symlink(outside / "document.txt", root / "tree" / "a" / "file-link");
             fs::create_symlink(root / "nowhere", root / "tree" / "dangling");
             ::chmod((root / "tree" / "a" / "b" / "c" / "own.bin").c_str(), 0400);
             return root / "tree";
         }},
        {"the root itself is a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directory_symlink(outside, root / "lumvale_update_stale");
             return root / "lumvale_update_stale";
         }},
        {"a plain file",
         [](const fs::path& root, const fs::path&) {
             lumvale::test::write_file(root / "patch.zip", "zip");
             return root / "patch.zip";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path outside = dir / "Documents";
        lumvale::test::write_file(outside / "document.txt", "years of work");
        lumvale::test::write_file(outside / "sub" / "photo.jpg", "photo");
        fs::create_directories(dir / "work");
        const fs::path doomed = c.arrange(dir / "work", outside);

        EXPECT_TRUE(remove_tree(doomed));

        EXPECT_FALSE(fs::exists(fs::symlink_status(doomed)));
        EXPECT_EQ(read_file_or_empty(outside / "document.txt"), "years of work");
        EXPECT_EQ(read_file_or_empty(outside / "sub" / "photo.jpg"), "photo");
        EXPECT_TRUE(fs::exists(dir / "work"));
    }
    // Nothing there: done already.
    TempDir dir;
    EXPECT_TRUE(remove_tree(dir / "never"));
    EXPECT_TRUE(remove_tree(dir / "never" / "deeper"));
}

// A held folder opens only a real folder reached through no link at all:
// a link in its place or above it is refused as a link, anything else that
// is no folder as an error.
TEST(Files, HeldFolderOpensOnlyARealFolderThroughNoLink) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> arrange;  // the path to open
        enum { Opens, Link, Refused } outcome;
    };
    const Case cases[] = {
        {"a real folder", [](const fs::path& root) { return root / "real" / "Lumvale"; }, Case::Opens},
        {"the same with a trailing separator",
         [](const fs::path& root) { return fs::path((root / "real" / "Lumvale").string() + "/"); }, Case::Opens},
        {"the folder is a link to a real one",
         [](const fs::path& root) {
             fs::create_directory_symlink(root / "real" / "Lumvale", root / "Lumvale");
             return root / "Lumvale";
         },
         Case::Link},
        {"a folder above is a link",
         [](const fs::path& root) {
             fs::create_directory_symlink(root / "real", root / "linked");
             return root / "linked" / "Lumvale";
         },
         Case::Link},
        {"a dangling link",
         [](const fs::path& root) {
             fs::create_symlink(root / "nowhere", root / "Lumvale");
             return root / "Lumvale";
         },
         Case::Link},
        {"a file", [](const fs::path& root) { return root / "real" / "Lumvale" / "lumvale-agent"; }, Case::Refused},
        {"nothing there", [](const fs::path& root) { return root / "never" / "Lumvale"; }, Case::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lumvale::test::write_file(dir / "real" / "Lumvale" / "lumvale-agent", "agent");
        const fs::path path = c.arrange(dir.path);
        if (c.outcome == Case::Opens) {
            HeldFolder folder(path);
            EXPECT_EQ(folder.names(), std::vector<fs::path>{"lumvale-agent"});
            // Listed again from the start.
            EXPECT_EQ(folder.names(), std::vector<fs::path>{"lumvale-agent"});
            EXPECT_EQ(folder.path(), dir / "real" / "Lumvale");
        } else if (c.outcome == Case::Link) {
            EXPECT_THROW(HeldFolder folder(path), LinkInPath);
        } else {
            try {
                HeldFolder folder(path);
                ADD_FAILURE() << "opened";
            } catch (const LinkInPath&) {
                ADD_FAILURE() << "taken for a link";
            } catch (const Error& error) {
                // It names where the walk stopped.
                EXPECT_NE(std::string(error.what()).find(dir.path.string()), std::string::npos) << error.what();
            }
        }
        EXPECT_EQ(read_file_or_empty(dir / "real" / "Lumvale" / "lumvale-agent"), "agent");
    }
}

// The twin's renames and deletes: each end named relative to its folder,
// held after a walk that meets no link. A link on the way, or in the place
// of what moves, is refused and nothing outside is touched; a regular file
// is moved over another in one step, and a link is deleted as itself.
TEST(Files, RenamesAndDeletesWithoutLinksNeverReachOutside) {
    struct Case {
        const char* name;
        fs::path from, to;  // below the game folder
        bool moves;
    };
    const Case cases[] = {
        {"a file over another, both real", "extra_backups/lang.json", "chapter3/lang.json", true},
        {"over a file behind a linked folder", "extra_backups/lang.json", "linked/lang.json", false},
        {"from behind a linked folder", "linked/lang.json", "chapter3/lang.json", false},
        {"a link in the place of what moves", "extra_backups/link.json", "chapter3/lang.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path game = dir / "game", outside = dir / "outside";
        lumvale::test::write_file(game / "extra_backups" / "lang.json", "the game's file");
        lumvale::test::write_file(game / "chapter3" / "lang.json", "the translation's");
        lumvale::test::write_file(outside / "lang.json", "not the game's");
        fs::create_directory_symlink(outside, game / "linked");
        fs::create_symlink(outside / "lang.json", game / "extra_backups" / "link.json");
        if (c.moves) {
            rename_no_follow(game / c.from, game / c.to);
            EXPECT_EQ(read_file_or_empty(game / c.to), "the game's file");
            EXPECT_FALSE(fs::exists(fs::symlink_status(game / c.from)));
        } else {
            EXPECT_THROW(rename_no_follow(game / c.from, game / c.to), LinkInPath);
            EXPECT_EQ(read_file_or_empty(game / "chapter3" / "lang.json"), "the translation's");
        }
        EXPECT_EQ(read_file_or_empty(outside / "lang.json"), "not the game's");

        EXPECT_THROW(remove_no_follow(game / "linked" / "lang.json"), LinkInPath);
        EXPECT_EQ(read_file_or_empty(outside / "lang.json"), "not the game's");
        EXPECT_NO_THROW(remove_no_follow(game / "extra_backups" / "link.json"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(game / "extra_backups" / "link.json")));
        EXPECT_NO_THROW(remove_no_follow(game / "extra_backups" / "never.json"));
        EXPECT_EQ(read_file_or_empty(outside / "lang.json"), "not the game's");
    }
    // In the twin's mode replace_file goes the same way.
    TempDir dir;
    lumvale::test::write_file(dir / "outside" / "lang.json", "not the game's");
    lumvale::test::write_file(dir / "game" / "backup.json", "the game's file");
    fs::create_directory_symlink(dir / "outside", dir / "game" / "linked");
    change_without_links(true);
    EXPECT_THROW(replace_file(dir / "game" / "backup.json", dir / "game" / "linked" / "lang.json"), LinkInPath);
    change_without_links(false);
    EXPECT_EQ(read_file_or_empty(dir / "outside" / "lang.json"), "not the game's");
    EXPECT_NO_THROW(replace_file(dir / "game" / "backup.json", dir / "game" / "linked" / "lang.json"));
    EXPECT_EQ(read_file_or_empty(dir / "outside" / "lang.json"), "the game's file");  // as ever for any other run
}

// A held folder reads its entry relative to itself: a regular file only, and
// never by waiting (a FIFO), within a size.
TEST(Files, HeldFolderReadsOnlyARegularFile) {
    TempDir dir;
    lumvale::test::write_file(dir / "plain.ini", "[LUMVALE]\n");
    lumvale::test::write_file(dir / "outside.ini", "secret");
    fs::create_symlink(dir / "outside.ini", dir / "link.ini");
    ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.ini");
    const HeldFolder folder(dir.path);
    EXPECT_EQ(folder.read_file("plain.ini", 100), std::optional<std::string>("[LUMVALE]\n"));
    EXPECT_EQ(folder.read_file("missing.ini", 100), std::nullopt);
    for (const char* name : {"link.ini", "fifo.ini", "folder.ini"})
        EXPECT_THROW(folder.read_file(name, 100), Error) << name;
    EXPECT_THROW(folder.read_file("plain.ini", 4), Error);
}

// What a held folder removes is named relative to it: renamed away and
// replaced by a link to a look-alike folder after it was opened, its own
// entries still go (a link as itself, a real folder with its content but
// never what a link in it names) and nothing of the look-alike is touched;
// the folder itself goes only while its name is still it, and only empty.
TEST(Files, HeldFolderRemovesOnlyItsOwnEntries) {
    TempDir dir;
    const fs::path home = dir / "Local" / "Lumvale";
    const fs::path decoy = dir / "Decoy";
    const fs::path outside = dir / "Documents";
    const std::vector<std::string> names = {"lumvale-agent", "file-link", "folder-link", "sub"};
    for (const fs::path& folder : {home, decoy}) {
        lumvale::test::write_file(folder / "lumvale-agent", "agent");
        lumvale::test::write_file(folder / "sub" / "deeper" / "own.bin", "own");
        lumvale::test::write_file(folder / "kept", "kept");
    }
    lumvale::test::write_file(outside / "document.txt", "years of work");
    fs::create_symlink(outside / "document.txt", home / "file-link");
    fs::create_directory_symlink(outside, home / "folder-link");
    fs::create_directory_symlink(outside, home / "sub" / "deeper" / "inner-link");

    HeldFolder folder(home);
    fs::rename(home, dir / "Local" / "Lumvale.moved");
    fs::create_directory_symlink(decoy, home);
    const fs::path moved = dir / "Local" / "Lumvale.moved";

    for (const char* bad : {"", ".", "..", "kept/../kept", "sub/deeper"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(folder.remove(bad));
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(folder.remove(name));
        EXPECT_FALSE(fs::exists(fs::symlink_status(moved / name)));
    }
    EXPECT_TRUE(folder.remove("never-there"));
    EXPECT_EQ(folder.names(), std::vector<fs::path>{"kept"});
    EXPECT_TRUE(folder.remove("kept"));
    // Empty now, but its name holds the link: the folder stays where it went.
    EXPECT_FALSE(folder.remove_self());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(moved)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home)));

    EXPECT_EQ(read_file_or_empty(decoy / "lumvale-agent"), "agent");
    EXPECT_EQ(read_file_or_empty(decoy / "sub" / "deeper" / "own.bin"), "own");
    EXPECT_EQ(read_file_or_empty(decoy / "kept"), "kept");
    EXPECT_EQ(read_file_or_empty(outside / "document.txt"), "years of work");

    // Under its own name: refused while anything is in it, then removed.
    const fs::path again = dir / "Again";
    lumvale::test::write_file(again / "kept", "kept");
    {
        HeldFolder held(again);
        EXPECT_FALSE(held.remove_self());
        EXPECT_FALSE(held.remove("kept")) << "nothing is held after remove_self";
    }
    EXPECT_EQ(read_file_or_empty(again / "kept"), "kept");
    HeldFolder held(again);
    EXPECT_TRUE(held.remove("kept"));
    EXPECT_TRUE(held.remove_self());
    EXPECT_FALSE(fs::exists(fs::symlink_status(again)));
    EXPECT_TRUE(fs::exists(dir.path));
}

TEST(Files, IsLinkTellsLinksFromFoldersAndFiles) {
    TempDir dir;
    lumvale::test::write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_FALSE(is_link(dir / "file"));
    EXPECT_FALSE(is_link(dir / "folder"));
    EXPECT_FALSE(is_link(dir / "missing"));
    EXPECT_TRUE(is_link(dir / "folder-link"));
    EXPECT_TRUE(is_link(dir / "dangling"));
}

// Where no link is possible (another volume), the backup is a copy.
TEST(Files, EntryExistsAnswersForTheEntryItself) {
    TempDir temp;
    const fs::path dir = temp.path;
    lumvale::test::write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink("file", dir / "link_to_file");
    fs::create_symlink("gone", dir / "dangling");
    fs::create_symlink("self", dir / "self");      // a link to itself
    fs::create_symlink("loop_b", dir / "loop_a");  // two links to each other
    fs::create_symlink("loop_a", dir / "loop_b");
    fs::create_directory(dir / "locked");
    lumvale::test::write_file(dir / "locked" / "inside", "x");
    struct Case {
        fs::path path;
        bool exists;
    } cases[] = {
        {dir / "file", true},
        {dir / "folder", true},
        {dir / "missing", false},
        {dir / "file" / "below_a_file", false},
        {dir / "link_to_file", true},
        {dir / "dangling", true},  // the link is there, whatever it names
        {dir / "self", true},
        {dir / "loop_a", true},
        {dir / "loop_a" / "through", true},    // unreadable (ELOOP): not taken for gone
        {dir / std::string(300, 'n'), false},  // longer than any name the system keeps
        {dir / std::string(300, 'n') / "below", false},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_exists(c.path), c.exists) << c.path;

    // A folder that cannot be searched: what is inside cannot be known, so it
    // is there (the owner's rights are not checked for root).
    fs::permissions(dir / "locked", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_TRUE(entry_exists(dir / "locked" / "inside"));
        EXPECT_TRUE(entry_exists(dir / "locked" / "missing"));
    }
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(Files, LinkedBackupFallsBackToACopyAcrossVolumes) {
    TempDir dir;
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(dir.path.c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev ||
        ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable volume beside the temporary folder";
    const fs::path game = dir / "data.win";
    lumvale::test::write_file(game, "game bytes");
    ::chmod(game.c_str(), 0640);
    const fs::path backup = shm / ("lumvale-test-backup-" + std::to_string(::getpid()));
    link_or_copy_atomically(game, backup);
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file_or_empty(backup), "game bytes");
    fs::remove(backup);
}

TEST(Process, ExitCodeWorkingDirAndNoInheritedDescriptors) {
    TempDir dir;
    int opened = ::open("/dev/null", O_RDONLY);
    int leaked = ::fcntl(opened, F_DUPFD, 100);  // not close-on-exec on purpose
    ::close(opened);
    ASSERT_GE(leaked, 100);
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "pwd > out.txt; ls /proc/self/fd > fds.txt; exit 7", "arg with space"};
    spec.working_dir = dir.path;
    EXPECT_EQ(run_and_wait(spec), 7);
    ::close(leaked);
    EXPECT_EQ(read_file_or_empty(dir.path / "out.txt"), dir.path.string() + "\n");
    std::string fds = read_file_or_empty(dir.path / "fds.txt");
    EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST(Process, MissingProgramFailsToStart) {
    ProcessSpec spec;
    spec.program = "/nonexistent/program";
    EXPECT_THROW(run_and_wait(spec), Error);
    EXPECT_THROW(start_detached(spec), Error);
}

TEST(Process, DetachedChildRunsOnInItsOwnSession) {
    TempDir dir;
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "sleep 0.2; ps -o sid= -p $$ > sid.txt; echo done > done.txt"};
    spec.working_dir = dir.path;
    start_detached(spec);
    for (int i = 0; i < 100 && !fs::exists(dir.path / "done.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dir.path / "done.txt"));
    EXPECT_NE(std::stol(read_file_or_empty(dir.path / "sid.txt")), static_cast<long>(::getsid(0)));
}

TEST(Process, CommandRunnerCapturesOutputAndCanBeSwapped) {
    CommandResult result = run_command({"sh", "-c", "echo hello; exit 3"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "hello\n");
    EXPECT_THROW(run_command({"no-such-command-lumvale"}), Error);

    struct Recorder : CommandRunner {
        std::vector<std::vector<std::string>> calls;
        CommandResult run(const std::vector<std::string>& argv) override {
            calls.push_back(argv);
            return {5, "x"};
        }
    } recorder;
    {
        ScopedCommandRunner scope(recorder);
        EXPECT_EQ(run_command({"schtasks", "/Run"}).exit_code, 5);
    }
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], (std::vector<std::string>{"schtasks", "/Run"}));
    EXPECT_EQ(run_command({"true"}).exit_code, 0);
}

TEST(Mutex, NoNamedMutexesOffWindows) {
    NamedMutexResult result = create_named_mutex("Local\\LumvaleTranslationUpdater");
    EXPECT_EQ(result.handle, 0u);
    EXPECT_FALSE(result.already_exists);
    EXPECT_FALSE(named_mutex_exists("Local\\LumvaleTranslationUpdater"));
}

TEST(Process, BoundedRunGivesTheExitCodeOrEndsTheChildInTime) {
    EXPECT_EQ(system_command_runner().run_bounded({"sh", "-c", "exit 3"}, std::chrono::seconds(20)).exit_code, 3);
    const auto start = std::chrono::steady_clock::now();
    try {
        system_command_runner().run_bounded({"sleep", "30"}, std::chrono::milliseconds(300));
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("не завершился"), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_THROW(system_command_runner().run_bounded({"/no/such/program"}, std::chrono::seconds(5)), Error);
    // Off Windows nothing is started elevated.
    EXPECT_EQ(system_command_runner().start_elevated("/bin/true", "", "/"), ElevatedStart::Failed);
}

// Denied writing is told apart from a folder that is simply not there; root
// may write anywhere, so the probe then runs as nobody in a child process.
TEST(Files, WriteAccessDeniedOnlyForLackOfRights) {
    TempDir dir;
    const fs::path open_folder = dir.path / "open";
    const fs::path closed = dir.path / "closed";
    fs::create_directories(open_folder);
    fs::create_directories(closed);
    fs::permissions(dir.path, fs::perms(0755));
    fs::permissions(open_folder, fs::perms(0777));
    fs::permissions(closed, fs::perms(0555));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        int code = 0;
        if (!write_access_denied(closed)) code |= 1;
        if (write_access_denied(open_folder)) code |= 2;
        if (write_access_denied(dir.path / "missing")) code |= 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The probe leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(open_folder));
}

TEST(Process, LeavingTheWorkingFolder) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir("/tmp") != 0) ::_exit(2);
        leave_working_folder();
        ::_exit(fs::current_path() == "/" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The listing works on real processes: the child's own executable path finds
// it, another path with the same file name does not, and stopping it ends it.
TEST(Processes, FoundByFullImagePathAndStopped) {
    TempDir dir;
    const fs::path image = dir.path / "a" / "game";
    const fs::path same_name = dir.path / "b" / "game";
    fs::create_directories(image.parent_path());
    fs::create_directories(same_name.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), image);
    fs::copy_file(fs::canonical("/bin/sleep"), same_name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(image.c_str(), "game", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<long> found;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && (found = find_processes({image})).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(found, std::vector<long>{pid});
    EXPECT_TRUE(find_processes({same_name}).empty());
    // Never this process (other instances of this suite may run beside it).
    const std::vector<long> same_program = find_processes({running_executable()});
    EXPECT_EQ(std::count(same_program.begin(), same_program.end(), current_process_id()), 0);
    // A process that runs something else is not stopped.
    EXPECT_TRUE(stop_process(pid, {same_name}, std::chrono::seconds(1)));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_TRUE(stop_process(pid, {dir.path / "b" / ".." / "a" / "game"}, std::chrono::seconds(5)));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(find_processes({image}).empty());
}

// Another user's process running the same image is neither listed nor
// stopped. Needs root to start a process as another user.
TEST(Processes, AnotherUsersProcessIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    TempDir dir;
    const fs::path image = dir.path / "a" / "game";
    fs::create_directories(image.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), image);
    fs::permissions(dir.path, fs::perms(0755));
    fs::permissions(image.parent_path(), fs::perms(0755));
    constexpr uid_t NOBODY = 65534;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
        ::execl(image.c_str(), "game", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path exe_link = "/proc/" + std::to_string(pid) + "/exe";
    bool started = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        started = fs::read_symlink(exe_link, ec) == image;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started) << "the child did not start as another user";
    EXPECT_TRUE(find_processes({image}).empty());
    EXPECT_TRUE(stop_process(pid, {image}, std::chrono::seconds(1)));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

namespace {

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(HeldTempFile, HoldsTheBytesWrittenInTheTemporaryFolderUntilItGoes) {
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR", dir.path.string());
    const std::string cases[] = {"", std::string("\xff\xfe<\0T\0", 6), std::string(100000, 'x') + "end"};
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        fs::path path;
        {
            HeldTempFile held("lumvale-held-", ".xml", content);
            path = held.path();
            EXPECT_EQ(path.parent_path(), dir.path);
            EXPECT_EQ(path.extension(), ".xml");
            EXPECT_EQ(path.filename().string().rfind("lumvale-held-", 0), 0u);
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(read_file_or_empty(path), content);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_TRUE(fs::is_empty(dir.path));
    }
    // Two at once get names of their own.
    HeldTempFile first("lumvale-held-", ".xml", "a"), second("lumvale-held-", ".xml", "a");
    EXPECT_NE(first.path(), second.path());
}

// Between the writing and the holding the user's account can reach the file:
// a file held must be the one written, with its bytes; one that was changed
// is refused and removed, one put in its place is refused and left as it is.
TEST(HeldTempFile, RefusesAFileChangedOrSwappedBeforeItIsHeld) {
    const std::string content = "<Task>the definition</Task>";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        std::vector<std::string> left;  // what stays in the folder (".xml" the file's own name)
    };
    const Case cases[] = {
        {"rewritten in place",
         [](const fs::path& p) { lumvale::test::write_file(p, "<Task>another one!!!</Task>"); },
         {}},
        {"one byte more", [](const fs::path& p) { std::ofstream(p, std::ios::app) << ' '; }, {}},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 5); }, {}},
        {"swapped for a copy",
         [&](const fs::path& p) {
             fs::rename(p, p.parent_path() / "moved");
             lumvale::test::write_file(p, content);
         },
         {".xml", "moved"}},
        {"swapped for a link to a copy",
         [&](const fs::path& p) {
             fs::rename(p, p.parent_path() / "moved");
             lumvale::test::write_file(p.parent_path() / "copy", content);
             fs::create_symlink(p.parent_path() / "copy", p);
         },
         {".xml", "copy", "moved"}},
        {"deleted", [](const fs::path& p) { fs::remove(p); }, {}},
        {"the hook fails", [](const fs::path&) { throw Error("stopped"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv tmpdir("TMPDIR", dir.path.string());
        fs::path path;
        EXPECT_THROW(HeldTempFile("lumvale-held-", ".xml", content,
                                  [&](const fs::path& p) {
                                      path = p;
                                      c.act(p);
                                  }),
                     Error);
        ASSERT_FALSE(path.empty());
        std::vector<std::string> left = names_in(dir.path);
        for (std::string& name : left)
            if (name == path.filename().string()) name = ".xml";
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
    // Untouched, the same sequence holds it.
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR", dir.path.string());
    bool called = false;
    HeldTempFile held("lumvale-held-", ".xml", content, [&](const fs::path&) { called = true; });
    EXPECT_TRUE(called);
    EXPECT_EQ(read_file_or_empty(held.path()), content);
}

// The name lies in a folder the user can change: what goes at the end is the
// file held, never something put at its name since.
TEST(HeldTempFile, RemovesOnlyTheFileItHolds) {
    // Held to the end, or let go before.
    for (const bool let_go : {false, true}) {
        SCOPED_TRACE(let_go ? "let go" : "held");
        TempDir dir;
        ScopedEnv tmpdir("TMPDIR", dir.path.string());
        fs::path path;
        {
            HeldTempFile held("lumvale-held-", ".xml", "ours");
            if (let_go) held.let_go();
            path = held.path();
            fs::rename(path, dir.path / "moved");
            lumvale::test::write_file(path, "someone else's");
        }
        EXPECT_EQ(read_file_or_empty(path), "someone else's");
        EXPECT_EQ(read_file_or_empty(dir.path / "moved"), "ours");
        {
            HeldTempFile held("lumvale-held-", ".xml", "ours");
            if (let_go) held.let_go();
            fs::remove(held.path());
        }
        EXPECT_EQ(names_in(dir.path).size(), 2u);
        {
            HeldTempFile held("lumvale-held-", ".xml", "ours");
            if (let_go) held.let_go();
            path = held.path();
            EXPECT_EQ(read_file_or_empty(path), "ours");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "ours goes with its holder";
    }
}
