// The staging folders of earlier runs: removed when their owner no longer
// runs (or never got one and is old), kept while their owner runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "engine/staging.h"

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
