// The switch to a new program build: every copy (but the game's own
// launcher) gets it, a run killed at any step leaves each copy the old build
// or the new one, and the next run finishes or undoes the switch; folders
// sharing one agent home all end on the new build.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "agent/takeover.h"
#include "agent/task.h"
#include "engine/self_switch.h"
#include "engine/self_update.h"
#include "patching/step_hook.h"
#include "release/build_test_util.h"
#include "release/release_test_util.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

std::string program_bytes(const std::string& what) {
    return "MZ " + what + " " + std::string(reinterpret_cast<const char*>(PROGRAM_SIGNATURE), PROGRAM_SIGNATURE_SIZE) +
           test::pattern_bytes(20000, static_cast<unsigned>(what.size()));
}

const std::string OLD = program_bytes("build 1");
const std::string NEW = program_bytes("build 2 of the program");
const std::string GAME_LAUNCHER = "MZ the game's own launcher";

class SelfSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        fs::create_directories(temp_);
        set_agent_home(home_);
        server_.serve_directory(site_);
        fs::create_directories(site_ / "builds");
        statement_ =
            test::publish_build(site_ / "builds", BuildKind::Program, "windows", 2, NEW, "lumvale-updater.exe");
        for (const fs::path& game : {game_, other_}) lay_out(game);
        test::write_file(agent_exe(), OLD);
        test::write_file(running_, OLD);
    }
    void TearDown() override {
        set_step_observer(nullptr);
        set_agent_home({});
    }

    static void lay_out(const fs::path& game) {
        test::write_file(game / "update.exe", OLD);
        test::write_file(game / "DELTARUNE.exe", OLD);
        test::write_file(game / "deltarune_original.exe", GAME_LAUNCHER);
        test::write_file(game / "data.win", "data");
        fs::create_directories(game / "lumvale_update");
    }
    fs::path agent_exe() const { return agent_executable(Platform::Windows); }
    std::vector<fs::path> copies(const fs::path& game) const {
        return {game / "update.exe", game / "DELTARUNE.exe", agent_exe(), running_};
    }
    std::unique_ptr<StagedBuild> staged() {
        StageOptions options;
        options.selftest = false;  // the bytes are no program; self_update_test runs a real one
        return stage_verified_build(server_.url("/builds/"), statement_, options);
    }

    test::TempDir dir_;
    fs::path temp_ = dir_ / "tmp";
    test::ScopedEnv tmpdir_{"TMPDIR", path_to_utf8(temp_)};
    fs::path site_ = dir_ / "site";
    fs::path home_ = dir_ / "home" / "Lumvale";
    fs::path game_ = dir_ / "game";
    fs::path other_ = dir_ / "other game";
    fs::path running_ = dir_ / "downloads" / "lumvale-updater.exe";
    test::HttpServer server_;
    BuildStatement statement_;
};

TEST_F(SelfSwitch, EveryCopyButTheGamesLauncherGetsTheNewBuild) {
    const auto build = staged();
    const SwitchOutcome outcome = switch_program(game_, *build, Platform::Windows, running_);
    EXPECT_EQ(outcome.replaced, (std::vector<std::string>{"update", "launcher", "agent", "running"}));
    EXPECT_TRUE(outcome.agent_replaced);
    for (const fs::path& copy : copies(game_)) EXPECT_EQ(test::read_file(copy), NEW) << copy;
    EXPECT_EQ(test::read_file(game_ / "deltarune_original.exe"), GAME_LAUNCHER);
    EXPECT_EQ(recorded_program_build(game_program_record(game_)), statement_);
    EXPECT_EQ(recorded_program_build(home_program_record(Platform::Windows)), statement_);
    EXPECT_FALSE(fs::exists(switch_journal(game_)));
    for (const fs::path& copy : copies(game_)) {
        EXPECT_FALSE(fs::exists(fs::path(copy).concat(SWITCH_STAGED_SUFFIX)));
        EXPECT_EQ(::access(copy.c_str(), X_OK), 0) << copy;
    }

    // A game whose launcher the store has put back: its launcher is the
    // game's, and stays so.
    test::write_file(other_ / "DELTARUNE.exe", GAME_LAUNCHER);
    switch_program(other_, *build, Platform::Windows, {});
    EXPECT_EQ(test::read_file(other_ / "DELTARUNE.exe"), GAME_LAUNCHER);
    EXPECT_EQ(test::read_file(other_ / "update.exe"), NEW);
}

// The process is ended (as a power cut would) at each step of the switch;
// whatever it left, each copy runs as the old build or the new one, and the
// next start finishes the switch, or undoes it where no copy had the new
// build yet.
TEST_F(SelfSwitch, KilledAtEveryStepEachCopyIsOldOrNewAndTheNextStartFinishes) {
    std::vector<std::string> points = {"self-switch:journal", "self-switch:recorded"};
    for (const char* copy : {"update", "launcher", "agent", "running"})
        for (const char* step : {"staged", "aside", "done"})
            points.push_back(std::string("self-switch:") + copy + ":" + step);
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        for (const fs::path& copy : copies(game_)) test::write_file(copy, OLD);
        std::error_code ec;
        fs::remove(switch_journal(game_), ec);
        fs::remove(game_program_record(game_), ec);
        fs::remove(home_program_record(Platform::Windows), ec);
        const auto build = staged();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_step_observer([&](std::string_view step) {
                if (step == point) ::_exit(137);
            });
            try {
                switch_program(game_, *build, Platform::Windows, running_);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // "aside" is no step off Windows: the switch runs through.
        const bool aside = point.find(":aside") != std::string::npos;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), aside ? 0 : 137);
        int new_copies = 0;
        for (const fs::path& copy : copies(game_)) {
            const std::string bytes = test::read_file(copy);
            EXPECT_TRUE(bytes == OLD || bytes == NEW) << copy;
            new_copies += bytes == NEW;
        }
        EXPECT_EQ(test::read_file(game_ / "deltarune_original.exe"), GAME_LAUNCHER);

        const std::optional<std::uint64_t> now = finish_program_switch(game_, Platform::Windows, running_);
        const std::string expected = new_copies > 0 ? NEW : OLD;
        for (const fs::path& copy : copies(game_)) {
            EXPECT_EQ(test::read_file(copy), expected) << copy;
            EXPECT_FALSE(fs::exists(fs::path(copy).concat(SWITCH_STAGED_SUFFIX))) << copy;
        }
        EXPECT_EQ(now, new_copies > 0 ? std::optional<std::uint64_t>(2) : std::nullopt);
        EXPECT_FALSE(fs::exists(switch_journal(game_)));
    }
}

TEST_F(SelfSwitch, ACopyLeftAsideGoesBackBeforeAnythingElse) {
    // Windows renames a running copy aside before the new one takes its
    // name: cut off in between, the name is empty.
    const auto build = staged();
    write_file_atomically(switch_journal(game_), format_build_statement(statement_));
    fs::rename(game_ / "DELTARUNE.exe", fs::path(game_ / "DELTARUNE.exe").concat(SWITCH_ASIDE_SUFFIX));
    EXPECT_EQ(finish_program_switch(game_, Platform::Windows, running_), std::nullopt);
    EXPECT_EQ(test::read_file(game_ / "DELTARUNE.exe"), OLD);
    EXPECT_FALSE(fs::exists(fs::path(game_ / "DELTARUNE.exe").concat(SWITCH_ASIDE_SUFFIX)));
    EXPECT_FALSE(fs::exists(switch_journal(game_)));

    // The same with the new build already in another copy: put back, then
    // brought to the new build.
    test::write_file(game_ / "update.exe", NEW);
    write_file_atomically(switch_journal(game_), format_build_statement(statement_));
    fs::rename(game_ / "DELTARUNE.exe", fs::path(game_ / "DELTARUNE.exe").concat(SWITCH_ASIDE_SUFFIX));
    EXPECT_EQ(finish_program_switch(game_, Platform::Windows, running_), 2u);
    for (const fs::path& copy : copies(game_)) EXPECT_EQ(test::read_file(copy), NEW) << copy;

    // An old file set aside beside its successor goes at the next start.
    test::write_file(fs::path(game_ / "update.exe").concat(SWITCH_ASIDE_SUFFIX), OLD);
    finish_program_switch(game_, Platform::Windows, running_);
    EXPECT_FALSE(fs::exists(fs::path(game_ / "update.exe").concat(SWITCH_ASIDE_SUFFIX)));
}

TEST_F(SelfSwitch, FoldersSharingOneAgentHomeBothEndOnTheNewBuild) {
    const auto build = staged();
    switch_program(game_, *build, Platform::Windows, {});
    EXPECT_EQ(test::read_file(other_ / "update.exe"), OLD);
    // The other folder's next start (its agent, now the new build, or its window).
    EXPECT_EQ(finish_program_switch(other_, Platform::Windows, {}), 2u);
    for (const fs::path& game : {game_, other_}) {
        EXPECT_EQ(test::read_file(game / "update.exe"), NEW) << game;
        EXPECT_EQ(test::read_file(game / "DELTARUNE.exe"), NEW) << game;
        EXPECT_EQ(test::read_file(game / "deltarune_original.exe"), GAME_LAUNCHER) << game;
    }
    // A record the user's account changed to a build no copy holds changes nothing.
    BuildStatement forged = statement_;
    forged.build = 9;
    forged.sha256 = std::string(32, '\x01');
    write_file_atomically(home_program_record(Platform::Windows), format_build_statement(forged));
    EXPECT_EQ(finish_program_switch(other_, Platform::Windows, {}), 2u);
    EXPECT_EQ(test::read_file(other_ / "update.exe"), NEW);
}

// A newer program the player started by hand (a build above every recorded
// one) is never taken back to the recorded build: the copies follow it.
TEST_F(SelfSwitch, ANewerBuildStartedByHandIsNeverTakenBack) {
    const auto build = staged();
    switch_program(game_, *build, Platform::Windows, running_);
    const std::string newest = program_bytes("build 5, downloaded by hand");
    test::write_file(running_, newest);
    EXPECT_EQ(finish_program_switch(game_, Platform::Windows, running_, 5), 5u);
    for (const fs::path& copy : copies(game_)) EXPECT_EQ(test::read_file(copy), newest) << copy;
    // The older build, started from a copy, finds the newer one recorded.
    EXPECT_EQ(finish_program_switch(game_, Platform::Windows, game_ / "update.exe", 2), 5u);
    EXPECT_EQ(test::read_file(agent_exe()), newest);
}

}  // namespace
}  // namespace lumvale
