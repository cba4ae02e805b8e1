// Agent folder, log and state file.
#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

#include "agent/agent_files.h"
#include "agent/translation_state.h"
#include "agent_test_util.h"
#include "platform/digest.h"
#include "platform/error.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

// The Windows layout's targets with known content; chapter 4 is missing.
void make_windows_game(const fs::path& game) {
    write_file(game / "data.win", "selector");
    write_file(game / "chapter1_windows" / "data.win", "chapter one");
    // An empty file still counts as an existing target: it has to appear in the hash list with the
    // digest of zero bytes.
    write_file(game / "chapter3_windows" / "data.win", "");
    // The folder is there but its data.win is not, so a chapter folder alone must not produce an
    // entry.
    fs::create_directories(game / "chapter4_windows");
}

// Chapter 4 is the one present here, while the Windows fixture lacks it, so a mix-up of the two
// tables shows in the resulting names.
void make_mac_game(const fs::path& game) {
    write_file(game / "game.ios", "mac selector");
    write_file(game / "chapter4_mac" / "game.ios", "four");
    // Not part of the macOS table.
    write_file(game / "chapter1_windows" / "data.win", "chapter one");
}

// SHA-256 of the eight bytes "selector", without a newline; changing the text in make_windows_game
// means changing this and the golden state file too.
const char SELECTOR_DIGEST[] = "c7567ce69f1b1b776aee60bdf06af3daebbec1142da282672f3be93515a993f8";
const char EMPTY_DIGEST[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(AgentFiles, PathsLieInTheAgentFolder) {
    fs::path game = "/games/DELTARUNE";
    EXPECT_EQ(agent_dir(game), game / "lumvale_update");
    EXPECT_EQ(agent_state_path(game), game / "lumvale_update" / "agent_state.json");
    EXPECT_EQ(agent_log_path(game), game / "lumvale_update" / "agent.log");
}

TEST(AgentLog, EntryFormatUsesThePlatformSeparatorInsideAndAfter) {
    std::tm time{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026. The one-digit
    // values check that every field is padded with a zero.
    time.tm_year = 2026 - 1900, time.tm_mon = 0, time.tm_mday = 5;
    time.tm_hour = 7, time.tm_min = 8, time.tm_sec = 9;
    EXPECT_EQ(format_log_stamp(time), "2026-01-05 07:08:09");

    // The input mixes a bare \n with \r\n. Both must come out as one platform separator, so an
    // existing \r\n may not turn into \r\r\n on Windows, and one more separator closes the entry.
    struct Case {
        Platform platform;
        std::string expected;
    } cases[] = {
        {Platform::Windows, "[S] строка 1\r\nстрока 2\r\nстрока 3\r\n"},
        {Platform::Mac, "[S] строка 1\nстрока 2\nстрока 3\n"},
        {Platform::Other, "[S] строка 1\nстрока 2\nстрока 3\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_entry("S", "строка 1\nстрока 2\r\nстрока 3", c.platform), c.expected);
}

TEST(AgentLog, AppendsStampedEntriesAndNeverCreatesTheGameFolder) {
    TempDir temp;
    // A game folder that is gone (removed, a drive not mounted yet) stays gone.
    for (const fs::path& gone : {temp.path / "gone" / "DELTARUNE", temp.path / "DELTARUNE"}) {
        agent_log(gone, "потеряно", Platform::Windows);
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(temp.path / "gone"));

    fs::path game = temp.path / "DELTARUNE";
    fs::create_directories(game);
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    agent_log(game, "первая", Platform::Windows);
    agent_log(game, "вторая\nстрока", Platform::Windows);
    auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);

    std::string log = read_file(game / "lumvale_update" / "agent.log");
    std::smatch match;
    std::regex entries(
        R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] первая\r\n\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] вторая\r\nстрока\r\n$)");
    ASSERT_TRUE(std::regex_match(log, match, entries)) << log;
    // The stamp is the local time of writing.
    for (int i = 1; i <= 2; ++i) {
        std::tm tm{};
        std::istringstream(match[i].str()) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        tm.tm_isdst = -1;
        auto stamp = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before));
        EXPECT_LE(stamp, after);
    }

    fs::path mac_game = temp.path / "mac";
    fs::create_directories(mac_game);
    agent_log(mac_game, "a\r\nb", Platform::Mac);
    EXPECT_TRUE(std::regex_match(read_file(mac_game / "lumvale_update" / "agent.log"),
                                 std::regex(R"(^\[[-0-9: ]{19}\] a\nb\n$)")));
}

TEST(AgentLog, NeverFails) {
    TempDir temp;
    // The log's place is taken by a folder.
    fs::path game = temp.path / "a";
    // A directory under the log's name makes opening it for writing fail; it must also still be
    // there afterwards.
    fs::create_directories(game / "lumvale_update" / "agent.log");
    EXPECT_NO_THROW(agent_log(game, "потеряно"));
    EXPECT_TRUE(fs::is_directory(game / "lumvale_update" / "agent.log"));
    // The agent folder's place is taken by a file.
    fs::path blocked = temp.path / "b";
    write_file(blocked / "lumvale_update", "file");
    EXPECT_NO_THROW(agent_log(blocked, "потеряно"));
    EXPECT_EQ(read_file(blocked / "lumvale_update"), "file");
}

TEST(AgentDigest, TargetHashesListExistingTargetsInTableOrder) {
    TempDir temp;
    make_windows_game(temp.path / "win");
    TargetDigests win = compute_target_hashes(temp.path / "win", Platform::Windows);
    // The comparison covers order and completeness: chapters without a data.win are left out, not
    // listed with an empty digest.
    EXPECT_EQ(win, (TargetDigests{{"ch_sel", SELECTOR_DIGEST},
                                  {"ch1", "d3c22a826e97e9ad2afbceb6f77f70d2245600844259b7596fb109b524b445e4"},
                                  {"ch3", EMPTY_DIGEST}}));
    // Platform::Other uses the same target table as Windows.
    EXPECT_EQ(compute_target_hashes(temp.path / "win", Platform::Other), win);

    make_mac_game(temp.path / "mac");
    TargetDigests mac = compute_target_hashes(temp.path / "mac", Platform::Mac);
    // An assertion that stops the test, since the two lines below index into the list.
    ASSERT_EQ(mac.size(), 2u);
    EXPECT_EQ(mac[0].first, "ch_sel");
    EXPECT_EQ(mac[1].first, "ch4");

    // A target that cannot be read fails the whole computation.
    fs::create_directories(temp.path / "bad" / "chapter3_windows" / "data.win");
    // The selector is readable, so a partial result would be possible; the directory standing at
    // chapter 3's data.win must cause an error instead of being skipped as missing.
    write_file(temp.path / "bad" / "data.win", "selector");
    EXPECT_THROW(compute_target_hashes(temp.path / "bad", Platform::Windows), Error);
}

TEST(AgentState, WrittenDocumentsMatchTheGoldenFiles) {
    TempDir temp;
    // The golden files fix the exact bytes. The third version string holds a quote, a backslash, a
    // tab and a control character to exercise JSON escaping, and its game has no targets.
    struct Case {
        std::string golden;
        Platform platform;
        std::string version;
        void (*make_game)(const fs::path&);
    } cases[] = {
        {"agent_state_windows.json", Platform::Windows, "1.2.10", make_windows_game},
        {"agent_state_mac.json", Platform::Mac, "2.0-тест", make_mac_game},
        {"agent_state_escaped.json", Platform::Other, "а\"б\\в\tг\x01", [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        fs::path game = temp.path / c.golden;
        c.make_game(game);
        write_agent_state(game, c.version, compute_target_hashes(game, c.platform), c.platform);
        EXPECT_EQ(read_file(agent_state_path(game)), read_file(golden(c.golden))) << c.golden;
        // The temporary file used for writing must not remain after a successful write.
        EXPECT_FALSE(fs::exists(agent_dir(game) / "agent_state.json.tmp"));
    }
}

TEST(AgentState, FailedWriteKeepsThePreviousState) {
    TempDir temp;
    write_agent_state(temp.path, "1.0", {});
    std::string before = read_file(agent_state_path(temp.path));
    // A non-empty directory occupies the temporary file's name, so the new state cannot be written
    // there and the old one must survive byte for byte.
    fs::create_directories(agent_dir(temp.path) / "agent_state.json.tmp" / "x");
    EXPECT_THROW(write_agent_state(temp.path, "2.0", {}), Error);
    EXPECT_EQ(read_file(agent_state_path(temp.path)), before);

    // The agent folder cannot be created.
    write_file(temp.path / "blocked" / "lumvale_update", "file");
    // Unlike agent_log, which swallows the same obstacle, writing the state reports it.
    EXPECT_THROW(write_agent_state(temp.path / "blocked", "2.0", {}), Error);
}

TEST(AgentState, InitializeRecordsTheInstalledVersionOnlyWhenATargetExists) {
    TempDir temp;
    write_file(temp.path / "settings.ini", "[LUMVALE]\nlv_version = 1.2.10\n");
    ScopedEnv ini("LUMVALE_INI_PATH", (temp.path / "settings.ini").string());

    fs::path empty_game = temp.path / "empty";
    initialize_agent_state(empty_game, Platform::Windows);
    EXPECT_FALSE(fs::exists(agent_state_path(empty_game)));
    write_file(agent_state_path(empty_game), "old state");
    initialize_agent_state(empty_game, Platform::Windows);
    EXPECT_EQ(read_file(agent_state_path(empty_game)), "old state");

    fs::path game = temp.path / "game";
    make_windows_game(game);
    // The version this folder holds, not the settings file's (another
    // folder of the player may hold another one).
    initialize_agent_state(game, Platform::Windows);
    EXPECT_NE(read_file(agent_state_path(game)).find("\"version\": \"0\""), std::string::npos);
    write_folder_version(game, "1.2.10", Platform::Windows);
    initialize_agent_state(game, Platform::Windows);
    EXPECT_EQ(read_file(agent_state_path(game)), read_file(golden("agent_state_windows.json")));
}

// The patcher an elevated run may execute: only the one recorded, read
// through its own handle, never through a link.
TEST(PatcherRecord, OnlyTheRecordedPatcherIsPinned) {
    TempDir temp;
    const fs::path game = temp.path / "Game";
    const fs::path patcher = game / "lumvale_update" / "bin" / "win" / "Datamend.exe";
    write_file(patcher, "MZ the patcher");
    // No record yet.
    EXPECT_THROW(pin_recorded_patcher(game, patcher), Error);

    record_patcher(game, patcher);
    std::string record = read_file(patcher_record_path(game));
    EXPECT_EQ(record, file_sha256_hex(patcher) + "\n");
    {
        // The inner scope releases the pin before the patcher is overwritten below, which an open
        // handle could prevent.
        const std::unique_ptr<PinnedFile> pinned = pin_recorded_patcher(game, patcher);
        ASSERT_NE(pinned, nullptr);
        EXPECT_EQ(pinned->path(), patcher);
    }
    // Changed since: refused, with a message naming the patcher.
    write_file(patcher, "MZ a planted patcher");
    // Caught by hand because the message is checked too; without ADD_FAILURE a call that does not
    // throw would pass unnoticed.
    try {
        pin_recorded_patcher(game, patcher);
        ADD_FAILURE() << "a changed patcher was accepted";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("изменилась после установки перевода"), std::string::npos)
            << error.what();
    }
    // The recorded bytes behind a link: the link itself is refused (where
    // links can be made: Wine's file system has none).
    write_file(temp.path / "elsewhere.exe", "MZ the patcher");
    // The name must be free first, since creating a link over an existing file fails.
    fs::remove(patcher);
    std::error_code no_links;
    fs::create_symlink(temp.path / "elsewhere.exe", patcher, no_links);
    if (!no_links) {
        // Reading through the link gives the recorded digest, so the refusal that follows cannot
        // come from different content.
        EXPECT_EQ(file_sha256_hex(patcher) + "\n", record);
        EXPECT_THROW(pin_recorded_patcher(game, patcher), Error);
    } else {
        std::cout << "[ NOTE ] no symbolic links here (" << no_links.message() << "): the link case is not run\n";
    }
    // A broken record is no record.
    write_file(patcher_record_path(game), "not a digest\n");
    // This path is a regular file, so the link check is not what refuses it.
    EXPECT_THROW(pin_recorded_patcher(game, temp.path / "elsewhere.exe"), Error);
}
