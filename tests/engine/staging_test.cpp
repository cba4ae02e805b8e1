// The staging folders of earlier runs: removed when their owner no longer
// runs (or never got one and is old), kept while their owner runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/staging.h"
#include "platform/process.h"
#include "release/kept_download.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

// The id of a process that has ended (and been reaped).
long ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<long>(child);
}

void age(const fs::path& path, long long seconds_ago) {
    const long long now = static_cast<long long>(::time(nullptr));
    struct timespec times[2] = {{now - seconds_ago, 0}, {now - seconds_ago, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

TEST(Staging, OnlyFoldersOfRunsThatEndedAreRemoved) {
    TempDir temp;
    struct Case {
        const char* name;
        std::optional<long> owner;  // nullopt: no owner file
        long long age_seconds;
        bool removed;
    };
    const Case cases[] = {
        {"lumvale_update_1.1_ended", ended_process_id(), 0, true},
        {"lumvale_update_1.1_running", static_cast<long>(::getppid()), 3600, false},
        {"lumvale_update_1.1_ours", current_process_id(), 3600, false},
        {"lumvale_update_0_fresh_without_owner", std::nullopt, 0, false},
        {"lumvale_update_0_old_without_owner", std::nullopt, 3600, true},
        {"other_folder", ended_process_id(), 3600, false},
    };
    for (const Case& c : cases) {
        const fs::path folder = temp.path / c.name;
        write_file(folder / "patch.zip", "partial");
        if (c.owner) write_file(folder / STAGING_OWNER_NAME, std::to_string(*c.owner));
        age(folder, c.age_seconds);
    }

    remove_stale_staging(temp.path);

    for (const Case& c : cases) EXPECT_EQ(fs::exists(temp.path / c.name), !c.removed) << c.name;
}

TEST(Staging, NewFolderNamesItsOwner) {
    const fs::path folder = create_staging_dir("1.2");
    EXPECT_EQ(folder.filename().string().rfind("lumvale_update_1.2_", 0), 0u) << folder;
    EXPECT_EQ(lumvale::test::read_file(folder / STAGING_OWNER_NAME), std::to_string(current_process_id()));
    remove_stale_staging(folder.parent_path());
    EXPECT_TRUE(fs::exists(folder));  // ours, and we run
    fs::remove_all(folder);
}

// A stale staging folder holding a link into another folder, and a link
// standing in a staging folder's place: the links go, what they name stays.
TEST(Staging, LeftoversAreRemovedWithoutEnteringLinks) {
    TempDir temp;
    const fs::path documents = temp.path / "Documents";
    write_file(documents / "document.txt", "years of work");
    write_file(documents / STAGING_OWNER_NAME, std::to_string(ended_process_id()));
    const fs::path stale = temp.path / "lumvale_update_1.1_ended";
    write_file(stale / "extracted" / "ru_data.json", "{}");
    write_file(stale / STAGING_OWNER_NAME, std::to_string(ended_process_id()));
    fs::create_directory_symlink(documents, stale / "extracted" / "lang");
    fs::create_directory_symlink(documents, temp.path / "lumvale_update_x");

    remove_stale_staging(temp.path);

    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "lumvale_update_x")));
    EXPECT_EQ(lumvale::test::read_file(documents / "document.txt"), "years of work");
    EXPECT_TRUE(fs::exists(documents / STAGING_OWNER_NAME));
}

// The user's kept archive folder serves one update at a time: while another
// process holds it, and always for an elevated run, the archive is kept in
// the run's own staging folder. A lock file that is a link is never used.
TEST(Staging, KeptDownloadFolderIsClaimedByOneRunAtATime) {
    TempDir temp;
    const char* saved = ::getenv("TMPDIR");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", temp.path.c_str(), 1);
    const fs::path shared = temp.path / KEPT_DOWNLOAD_DIR_NAME;
    const fs::path staging = temp.path / "lumvale_update_1.2_abc";

    {
        const KeptDownloadClaim first = claim_kept_download(staging, false);
        EXPECT_EQ(first.folder, shared);
        EXPECT_NE(first.lock, nullptr);
        EXPECT_EQ(claim_kept_download(staging, true).folder, staging / KEPT_DOWNLOAD_DIR_NAME);

        // Another process cannot claim it while this one holds it.
        int to_parent[2];
        ASSERT_EQ(::pipe(to_parent), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const KeptDownloadClaim other = claim_kept_download(staging, false);
            const char answer = other.folder == shared ? 's' : 'o';
            (void)!::write(to_parent[1], &answer, 1);
            ::_exit(0);
        }
        char answer = 0;
        EXPECT_EQ(::read(to_parent[0], &answer, 1), 1);
        ::waitpid(child, nullptr, 0);
        ::close(to_parent[0]);
        ::close(to_parent[1]);
        EXPECT_EQ(answer, 'o') << "a second run shares the kept archive";
    }
    // Released with its holder, the lock file with it.
    fs::path lock = shared;
    lock.concat(".lock");
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    {
        const KeptDownloadClaim again = claim_kept_download(staging, false);
        EXPECT_EQ(again.folder, shared);
        EXPECT_TRUE(fs::exists(lock));
    }
    // One a killed holder left is taken over and removed.
    write_file(lock, "");
    EXPECT_EQ(claim_kept_download(staging, false).folder, shared);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));

    write_file(temp.path / "elsewhere", "");
    fs::create_symlink(temp.path / "elsewhere", lock);
    const KeptDownloadClaim through_link = claim_kept_download(staging, false);
    EXPECT_EQ(through_link.folder, staging / KEPT_DOWNLOAD_DIR_NAME);
    EXPECT_EQ(through_link.lock, nullptr);
    EXPECT_TRUE(fs::exists(temp.path / "elsewhere"));

    if (previous) {
        ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// Where a run keeps its archive: an elevated run inside its own staging
// folder, never in the user's temporary folder; any other run beside the
// staging folders in the temporary folder, never inside one.
TEST(Staging, ArchiveFolderOfARun) {
    TempDir temp;
    const lumvale::test::ScopedEnv tmpdir("TMPDIR", temp.path.string());
    const fs::path staging = temp.path / "lumvale_update_1.1_abc";
    struct Case {
        bool elevated;
        fs::path expected;
    };
    const Case cases[] = {
        {true, staging / "lumvale_download"},
        {false, temp.path / "lumvale_download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elevated ? "elevated" : "user's");
        EXPECT_EQ(claim_kept_download(staging, c.elevated).folder, c.expected);
    }
    EXPECT_EQ(kept_download_dir(), temp.path / "lumvale_download");
}

// An elevated run names its staging folder after the newest version the
// settings file gives, which the user's account may have written anything
// into: the name is one plain entry of the agent folder whatever it holds,
// never a path that climbs out of it (on Windows ".." is resolved before
// any folder is looked at, so the folder would land wherever it pointed).
TEST(Staging, PrivateFolderStaysInTheAgentFolderWhateverTheVersion) {
    TempDir temp;
    const fs::path game = temp.path / "game";
    const fs::path agent = game / "lumvale_update";
    // A folder the first part of a climbing name can step through.
    fs::create_directories(agent / "lumvale_update_x");
    struct Case {
        const char* version;
        const char* name_part;
    };
    const Case cases[] = {
        {"1.2", "1.2"},
        {"../../outside", ".._.._outside"},
        {"x/../../../escaped", "x_.._.._.._escaped"},
        {"..\\..\\Temp\\x", ".._.._Temp_x"},
        {"/abs", "_abs"},
        {"", "0"},
        {"1234567890123456789012345678901234567890TAIL", "1234567890123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fs::path folder;
        try {
            folder = create_private_staging_dir(game, c.version);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        EXPECT_EQ(folder.parent_path(), agent);
        const std::string name = folder.filename().string();
        const std::string expected = std::string("lumvale_update_") + c.name_part + "_";
        EXPECT_EQ(name.rfind(expected, 0), 0u) << name;
        EXPECT_EQ(name.size(), expected.size() + 10) << name;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(lumvale::test::read_file(folder / STAGING_OWNER_NAME), std::to_string(current_process_id()));
    }
    for (const auto& entry : fs::directory_iterator(temp.path))
        EXPECT_EQ(entry.path(), game) << "created outside the game folder";
}

namespace {

constexpr uid_t OTHER_ACCOUNT = 65534;

// Runs `plant` in a child process switched to another account; true when it
// ran to its end there.
bool as_other_account(const std::function<bool()>& plant) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(OTHER_ACCOUNT) != 0 || ::setuid(OTHER_ACCOUNT) != 0) ::_exit(2);
        bool done = false;
        try {
            done = plant();
        } catch (...) {
        }
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `call` and answers whether it came back within a bound; when it
// hangs on a FIFO that has no writer, one is opened so that it comes back.
bool returns_without_stalling(const std::function<void()>& call, const std::vector<fs::path>& fifos) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    for (const fs::path& fifo : fifos) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    running.wait();
    return false;
}

}  // namespace

// A temporary folder shared by the accounts of the machine (a /tmp without
// TMPDIR): the kept download folder is used only when it is a real folder of
// this user that nobody else may enter; in every other case the run keeps
// its archive in its own staging folder, and never touches what another
// account put there.
TEST(Staging, KeptDownloadFolderOfAnotherAccountIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another account's folder as uid 65534";
    TempDir temp;
    ASSERT_EQ(::chmod(temp.path.c_str(), 0711), 0);
    struct Case {
        const char* name;
        std::function<bool(const fs::path& kept, const fs::path& shared)> plant;
        bool own_folder_used;
    };
    auto foreign_archive = [](const fs::path& folder) {
        return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0 &&
               (lumvale::test::write_file(folder / KEPT_ARCHIVE_NAME, "another account's"), true) &&
               (lumvale::test::write_file(folder / KEPT_RECORD_NAME, "url=http://127.0.0.1:1/old\n"), true);
    };
    const Case cases[] = {
        {"another account's folder, open to all",
         [&](const fs::path& kept, const fs::path&) { return as_other_account([&] { return foreign_archive(kept); }); },
         false},
        {"another account's private folder",
         [&](const fs::path& kept, const fs::path&) {
             return as_other_account([&] { return ::mkdir(kept.c_str(), 0700) == 0; });
         },
         false},
        {"a link to another account's folder",
         [&](const fs::path& kept, const fs::path& shared) {
             return as_other_account(
                 [&] { return foreign_archive(shared / "elsewhere") && ::symlink("elsewhere", kept.c_str()) == 0; });
         },
         false},
        {"this user's folder, open to others",
         [](const fs::path& kept, const fs::path&) {
             return ::mkdir(kept.c_str(), 0700) == 0 && ::chmod(kept.c_str(), 0777) == 0;
         },
         false},
        {"this user's own link to a private folder",
         [](const fs::path& kept, const fs::path& shared) {
             return ::mkdir((shared / "mine").c_str(), 0700) == 0 && ::symlink("mine", kept.c_str()) == 0;
         },
         false},
        {"this user's private folder",
         [](const fs::path& kept, const fs::path&) { return ::mkdir(kept.c_str(), 0700) == 0; }, true},
        {"nothing there yet", [](const fs::path&, const fs::path&) { return true; }, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shared = temp.path / ("shared" + std::to_string(round++));
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp is
        const lumvale::test::ScopedEnv tmpdir("TMPDIR", shared.string());
        const fs::path kept = shared / KEPT_DOWNLOAD_DIR_NAME;
        const fs::path staging = shared / "lumvale_update_1.1_abc";
        ASSERT_TRUE(c.plant(kept, shared)) << "could not plant as uid " << OTHER_ACCOUNT;

        {
            const KeptDownloadClaim claim = claim_kept_download(staging, false);
            EXPECT_EQ(claim.folder, c.own_folder_used ? kept : staging / KEPT_DOWNLOAD_DIR_NAME);
            EXPECT_EQ(claim.lock != nullptr, c.own_folder_used);
        }
        if (c.own_folder_used) {
            struct stat st {};
            ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        // Nor is another account's archive cleared away as superseded.
        remove_superseded_kept_download("http://127.0.0.1:1/new");
        for (const fs::path& folder : {kept, shared / "elsewhere"}) {
            if (fs::exists(folder / KEPT_RECORD_NAME)) {
                EXPECT_EQ(lumvale::test::read_file_or_empty(folder / KEPT_ARCHIVE_NAME), "another account's") << folder;
            }
        }
    }
}

// Records found in a temporary folder other accounts share are read only
// when they are regular files, and never by waiting: a FIFO in place of a
// staging folder's owner file or of the kept record stalls nothing.
TEST(Staging, RecordsThatAreNoRegularFilesStallNothing) {
    TempDir temp;
    const fs::path staging = temp.path / "lumvale_update_1.0_fifo";
    fs::create_directories(staging);
    const fs::path owner = staging / STAGING_OWNER_NAME;
    ASSERT_EQ(::mkfifo(owner.c_str(), 0666), 0);
    age(staging, 3600);
    EXPECT_TRUE(returns_without_stalling([&] { remove_stale_staging(temp.path); }, {owner}));
    // No owner to read and old: it went as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));

    const fs::path kept = temp.path / KEPT_DOWNLOAD_DIR_NAME;
    fs::create_directories(kept);
    lumvale::test::write_file(kept / KEPT_ARCHIVE_NAME, "part of an archive");
    const fs::path record = kept / KEPT_RECORD_NAME;
    ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
    std::optional<KeptRecord> read;
    EXPECT_TRUE(returns_without_stalling([&] { read = read_kept_record(kept); }, {record}));
    EXPECT_FALSE(read.has_value());
    EXPECT_TRUE(returns_without_stalling([&] { remove_stale_kept_download(kept, ::time(nullptr)); }, {record}));
    EXPECT_FALSE(fs::exists(kept / KEPT_ARCHIVE_NAME));
}
// At a role's start: the stale staging of the game folder's agent folder
// goes, and that of the user's temporary folder too unless the process is
// elevated; folders of runs still alive stay everywhere.
TEST(Staging, LeftoversOfEndedRunsGoWhenARoleStarts) {
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "with the user's rights");
        TempDir temp;
        const lumvale::test::ScopedEnv tmpdir("TMPDIR", (temp.path / "tmp").string());
        const fs::path game = temp.path / "game";
        struct Folder {
            fs::path path;
            long owner;
            bool removed;
        };
        const Folder folders[] = {
            {temp.path / "tmp/lumvale_update_1.1_ended", ended_process_id(), !elevated},
            {temp.path / "tmp/lumvale_update_1.1_alive", static_cast<long>(::getppid()), false},
            {game / "lumvale_update/lumvale_update_1.1_ended", ended_process_id(), true},
            {game / "lumvale_update/lumvale_update_1.1_alive", static_cast<long>(::getppid()), false},
        };
        for (const Folder& folder : folders) write_file(folder.path / STAGING_OWNER_NAME, std::to_string(folder.owner));
        remove_stale_leftovers(game, elevated);
        for (const Folder& folder : folders) EXPECT_EQ(fs::exists(folder.path), !folder.removed) << folder.path;
    }
}

// The last uninstall's removal of the kept archive: whatever it was kept
// for, unless an update holds it (another account's folder stays too).
TEST(Staging, TheUsersKeptArchiveGoesUnlessHeld) {
    TempDir temp;
    const lumvale::test::ScopedEnv tmpdir("TMPDIR", temp.path.string());
    const fs::path shared = temp.path / KEPT_DOWNLOAD_DIR_NAME;
    enum class State { Held, OpenToOthers, Free };
    for (const State state : {State::Held, State::OpenToOthers, State::Free}) {
        SCOPED_TRACE(state == State::Held ? "held by an update" : state == State::Free ? "free" : "open to others");
        fs::create_directories(shared);
        // This user's alone, as a run makes it; or one anybody may change.
        fs::permissions(shared, state == State::OpenToOthers ? fs::perms::all : fs::perms::owner_all);
        write_file(shared / "patch.zip", "partial");
        write_file(shared / "download.txt", "record");
        if (state == State::Held) {
            // Another process's claim, held until it is told to end.
            int ready[2], done[2];
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(done), 0);
            const pid_t child = ::fork();
            if (child == 0) {
                const KeptDownloadClaim claim = claim_kept_download(temp.path / "staging", false);
                const char yes = claim.lock ? 'y' : 'n';
                (void)!::write(ready[1], &yes, 1);
                char wait = 0;
                (void)!::read(done[0], &wait, 1);
                ::_exit(0);
            }
            char answer = 0;
            ASSERT_EQ(::read(ready[0], &answer, 1), 1);
            EXPECT_EQ(answer, 'y');
            remove_user_kept_download();
            EXPECT_TRUE(fs::exists(shared / "patch.zip"));
            (void)!::write(done[1], "x", 1);
            ::waitpid(child, nullptr, 0);
            for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
        } else {
            remove_user_kept_download();
            EXPECT_EQ(fs::exists(shared), state == State::OpenToOthers);
            // The lock file the ended holder left is taken over and goes with the archive.
            if (state == State::Free) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(shared).concat(".lock"))));
            }
        }
    }
}
