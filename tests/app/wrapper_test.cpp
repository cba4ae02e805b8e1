// The launcher wrapper as the player meets it: the built program under the
// name DELTARUNE.exe in a game folder, a stand-in game (a script in place of
// deltarune_original.exe) that ends with a chosen code or asks for an update
// through the settings file, the loopback release server with signed
// releases, and the updater window on the offscreen platform, its buttons
// pressed by the screen capture of the demo build (which carries the
// development key set, whatever key set the build has).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_files.h"
#include "agent/translation_state.h"
#include "engine/program_update.h"
#include "platform/tempdir.h"
#include "release/build_test_util.h"
#include "release/signing.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;

namespace {

const char* const TARGETS[] = {"ch_sel", "ch1", "ch3", "ch4"};
const char* const TARGET_FILES[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                                    "chapter4_windows/data.win"};

using lumvale::test::write_file;

// Missing files read as "".
std::string read_file(const fs::path& path) { return lumvale::test::read_file_or_empty(path); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stand-in game. Each start appends one line to `runs` (its number, its
// argument count, its working folder, the versions it finds in the settings
// file; its open descriptors go to fds.<number>), then follows line <number> of `plan`:
// "request" sets lv_request_patch and ends with 0, "exit N" ends with N.
const char GAME_SCRIPT[] = R"SH(#!/bin/sh
n=$(( $(cat "$GAME_STATE/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$GAME_STATE/count"
latest=$(grep '^lv_latest_version' "$LUMVALE_INI_PATH" | sed 's/.*= *//')
ls -l /proc/$$/fd/ > "$GAME_STATE/fds.$n"
echo "run $n args=$# cwd=$(pwd) latest=$latest" >> "$GAME_STATE/runs"
action=$(sed -n "${n}p" "$GAME_STATE/plan")
case "$action" in
  request)
    grep -v '^lv_request_patch' "$LUMVALE_INI_PATH" > "$LUMVALE_INI_PATH.game"
    echo 'lv_request_patch = 1' >> "$LUMVALE_INI_PATH.game"
    mv "$LUMVALE_INI_PATH.game" "$LUMVALE_INI_PATH"
    exit 0 ;;
  exit*) exit ${action#exit } ;;
esac
exit 99
)SH";

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], std::string("GAME-") + TARGETS[i] + "\n");
        fs::create_directories(game / "lumvale_update/bin/win");
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, game / "lumvale_update/bin/win/Datamend.exe");
        // The program under the launcher's name: a hard link (a symbolic link
        // would resolve to the build's name), or a copy.
        std::error_code ec;
        fs::create_hard_link(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe", ec);
        if (ec) fs::copy_file(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe");
        write_file(game / "deltarune_original.exe", GAME_SCRIPT);
        fs::permissions(game / "deltarune_original.exe", fs::perms(0755));
        fs::create_directories(state);
        fs::create_directories(capture);
        fs::create_directories(tmp);

        server.serve_directory(root / "server");
        publish("versions", "1.0\n1.1\n");
        std::vector<std::pair<std::string, std::string>> members;
        for (const char* target : TARGETS)
            members.emplace_back(std::string("patch/") + target + "/data.win.json",
                                 std::string("lumvale_translation_version ") + target + "\n");
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        const fs::path archive = root / "server/builds/1.1/patch.zip";
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, "1.1/patch.zip");
    }

    void TearDown() override {
        server.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void publish(const std::string& name, const std::string& text) {
        write_file(root / "server/builds" / name, text);
        signing::write_signature_file(key, root / "server/builds" / name, name);
    }

    void settings(const std::string& text) { write_file(ini, "[LUMVALE]\n" + text); }
    std::string setting(const std::string& key) {
        for (const std::string& line : lines_of(read_file(ini)))
            if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
        return "";
    }

    // Starts DELTARUNE.exe with `args` and the test's environment, as a game
    // client would, and waits for it (two minutes at most; a signal gives
    // 128 + its number).
    int run_wrapper(const std::vector<std::string>& plan, std::vector<std::string> args = {}) {
        std::string plan_text;
        for (const std::string& line : plan) plan_text += line + "\n";
        write_file(state / "plan", plan_text);
        std::error_code ignored;
        fs::remove(state / "count", ignored);

        if (args.empty())
            args = {"--versions-url", server.url("/builds/versions"), "--base-url", server.url("/builds/")};
        std::map<std::string, std::optional<std::string>> env = {{"LUMVALE_INI_PATH", ini.string()},
                                                                 {"TMPDIR", tmp.string()},
                                                                 {"GAME_STATE", state.string()},
                                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                                 {"LUMVALE_DEMO_CAPTURE", capture.string()}};
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env[name] = std::nullopt;
        const std::string from = root.string();
        // Started from somewhere else than the game folder, with a file open
        // that the wrapper inherits (as from a careless game client).
        test::ChildProcess wrapper(game / "DELTARUNE.exe", args, env, "DELTARUNE.exe", [&from] {
            if (::chdir(from.c_str()) != 0) ::_exit(126);
            const int held = ::open("inherited-by-the-wrapper", O_WRONLY | O_CREAT, 0644);
            if (held < 0 || ::dup2(held, 50) < 0) ::_exit(125);
        });
        const test::ChildEnd end = wrapper.wait(std::chrono::minutes(2));
        EXPECT_FALSE(end.timed_out) << "the wrapper did not end";
        return end.killed ? -1 : end.exit_code;
    }

    std::vector<std::string> runs() { return lines_of(read_file(state / "runs")); }

    // What the n-th run of the game had open: nothing of the wrapper's (no
    // socket of the check, not the file the wrapper itself inherited).
    void expect_nothing_inherited(int run) {
        const std::string fds = read_file(state / ("fds." + std::to_string(run)));
        EXPECT_FALSE(fds.empty());
        EXPECT_EQ(fds.find("inherited-by-the-wrapper"), std::string::npos) << fds;
        EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    }
    std::size_t screens_shown() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(capture)) count += entry.path().extension() == ".png";
        return count;
    }
    bool translated() { return read_file(game / "data.win").find("lumvale_translation_version") != std::string::npos; }

    fs::path root = create_temp_dir("lumvale_wrapper_test_");
    fs::path game = root / "Games" / "DELTARUNE";
    fs::path ini = root / "settings" / "lumvale_updater.ini";
    fs::path state = root / "state";
    fs::path capture = root / "capture";
    fs::path tmp = root / "tmp";
    signing::SigningKey key =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::HttpServer server;
};

}  // namespace

// The game is started once per pass: from its moved launcher, with no
// arguments (not even those the wrapper got), in the game folder, with
// nothing of the wrapper's open, and only after the check has recorded the
// newest version. Its exit code comes back unchanged, and without a request
// nothing is shown.
TEST_F(WrapperTest, RunsTheGameAndPassesItsExitCodeOn) {
    settings("lv_version = 1.1\nlv_latest_version = 0\n");

    EXPECT_EQ(run_wrapper({"exit 3"}), 3);

    const std::vector<std::string> r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], "run 1 args=0 cwd=" + game.string() + " latest=1.1");
    expect_nothing_inherited(1);
    EXPECT_EQ(server.count("/builds/versions"), 1u);
    EXPECT_EQ(screens_shown(), 0u);
    EXPECT_FALSE(translated());
}

// A check that fails (nobody listens), or the game's switch that turns
// checks off (no network at all, the recorded newest version left alone):
// the game starts all the same.
TEST_F(WrapperTest, CheckFailuresAndDisabledChecksDoNotStopTheGame) {
    settings("lv_version = 1.1\nlv_latest_version = 0.9\n");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/";
    EXPECT_EQ(run_wrapper({"exit 7"}, {"--versions-url", nowhere + "versions", "--base-url", nowhere}), 7);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(setting("lv_latest_version"), "0.9");

    settings("lv_version = 1.1\nlv_latest_version = 0.9\nlv_disable_update_checks = 1\n");
    EXPECT_EQ(run_wrapper({"exit 0"}), 0);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(setting("lv_latest_version"), "0.9");
    EXPECT_EQ(screens_shown(), 0u);
}

// Another game folder of the player installed a newer version: the game
// started here reads this folder's own, so that it asks for the update it
// lacks; a folder an older build installed (no version of its own) leaves
// the settings as they are.
TEST_F(WrapperTest, TheGameReadsItsOwnFoldersVersion) {
    settings("lv_version = 1.2\nlv_latest_version = 1.2\nlv_disable_update_checks = 1\n");
    write_folder_version(game, "1.1");
    EXPECT_EQ(run_wrapper({"exit 0"}), 0);
    EXPECT_EQ(setting("lv_version"), "1.1");
    EXPECT_EQ(setting("lv_latest_version"), "1.2");

    settings("lv_version = 1.2\nlv_latest_version = 1.2\nlv_disable_update_checks = 1\n");
    fs::remove(folder_version_path(game));
    EXPECT_EQ(run_wrapper({"exit 0"}), 0);
    EXPECT_EQ(setting("lv_version"), "1.2");
}

// Before the game starts: a stale list still gives the newest version and
// is noted in agent.log; a replay of an older list changes nothing; the game
// starts either way.
TEST_F(WrapperTest, AStaleListIsLoggedAndAReplayedOneChangesNothing) {
    settings("lv_version = 1.0\nlv_latest_version = 0\n");
    publish("versions", "# list-serial: 9\n# list-expires: 2001-01-01T00:00:00Z\n1.0\n1.1\n");
    EXPECT_EQ(run_wrapper({"exit 0"}), 0);
    EXPECT_EQ(setting("lv_latest_version"), "1.1");
    EXPECT_NE(read_file(agent_log_path(game)).find("Список версий на сервере обновлений устарел"), std::string::npos);

    publish("versions", "# list-serial: 8\n1.0\n");
    EXPECT_EQ(run_wrapper({"exit 4"}), 4);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(setting("lv_latest_version"), "1.1");
}

// Before the game starts, a new build of the program is only looked up (its
// statement, in what is left of the check's time): noted for the agent,
// never downloaded there.
TEST_F(WrapperTest, ANewProgramBuildIsNotedNotDownloaded) {
    settings("lv_version = 1.1\nlv_latest_version = 1.1\n");
    publish("versions", "1.0\n1.1\n");
    const BuildStatement newer =
        test::publish_build(root / "server/builds", BuildKind::Program, running_program_platform(),
                            running_program_build() + 1, "a newer build's bytes");
    EXPECT_EQ(run_wrapper({"exit 0"}), 0);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(server.count("/builds/" + build_statement_path(BuildKind::Program, running_program_platform())), 1u);
    EXPECT_EQ(server.count("/builds/" + build_file_path(newer)), 0u);
    EXPECT_EQ(read_file(game / "lumvale_update" / PROGRAM_PENDING_NAME), std::to_string(newer.build) + "\n");
}

TEST_F(WrapperTest, MissingGameEndsWithOneAndStartsNothing) {
    settings("lv_version = 1.1\n");
    fs::remove(game / "deltarune_original.exe");
    EXPECT_EQ(run_wrapper({"exit 0"}), 1);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(server.requests().size(), 0u);
}

// The game asks for an update: the window opens in wrapper mode and updates
// at once; "Запустить игру" starts the game again after a fresh check, and
// the second run's own exit code ends the wrapper.
TEST_F(WrapperTest, RequestUpdatesAndPlayStartsTheGameAgain) {
    settings("lv_version = 0\nlv_latest_version = 0\n");

    EXPECT_EQ(run_wrapper({"request", "exit 5"}), 5);

    const std::vector<std::string> r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "run 2 args=0 cwd=" + game.string() + " latest=1.1");
    expect_nothing_inherited(1);
    expect_nothing_inherited(2);
    EXPECT_TRUE(translated());
    EXPECT_EQ(setting("lv_version"), "1.1");
    EXPECT_EQ(setting("lv_request_patch"), "0");
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
    EXPECT_GE(server.count("/builds/versions"), 2u);  // a check before each start
    EXPECT_GE(screens_shown(), 1u);
}

// Two requests in a row: the window opens again; the second time no newer
// version exists, the window is closed, and the wrapper ends with 0 without
// starting the game a third time.
TEST_F(WrapperTest, SecondRequestOpensTheWindowAgainAndCloseEndsWithZero) {
    settings("lv_version = 0\nlv_latest_version = 0\n");

    EXPECT_EQ(run_wrapper({"request", "request", "exit 9"}), 0);

    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(translated());
    EXPECT_EQ(setting("lv_request_patch"), "0");
    EXPECT_EQ(server.count("/builds/1.1/patch.zip"), 1u);
}

// An update that fails: the request is consumed all the same, the window's
// "Закрыть" ends the wrapper with 0, and the next start of the game runs it
// without any window.
TEST_F(WrapperTest, FailedUpdateClearsTheRequest) {
    settings("lv_version = 0\nlv_latest_version = 0\n");
    fs::remove(root / "server/builds/1.1/patch.zip");

    EXPECT_EQ(run_wrapper({"request"}), 0);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(setting("lv_request_patch"), "0");
    EXPECT_FALSE(translated());
    const std::size_t shown = screens_shown();
    EXPECT_GE(shown, 1u);

    EXPECT_EQ(run_wrapper({"exit 4"}), 4);
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(screens_shown(), shown);
}
