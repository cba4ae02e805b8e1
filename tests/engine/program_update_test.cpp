// When the program looks for a new build of itself: the agent at most daily
// or once the wrapper noted one; the wrapper's look writes only that note;
// an elevated run asks nothing and installs nothing.
#include <gtest/gtest.h>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "engine/program_update.h"
#include "release/build_test_util.h"
#include "release/release_test_util.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

class ProgramUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        set_agent_home(dir_ / "home");
        fs::create_directories(game_ / "lumvale_update");
        fs::create_directories(site_ / "builds");
        fs::create_directories(dir_ / "tmp");
        server_.serve_directory(site_);
    }
    void TearDown() override { set_agent_home({}); }

    ProgramUpdateInputs inputs() const {
        ProgramUpdateInputs given;
        given.game_dir = game_;
        given.base_url = server_.url("/builds/");
        given.running_build = 4;
        return given;
    }
    fs::path note() const { return game_ / "lumvale_update" / PROGRAM_PENDING_NAME; }

    test::TempDir dir_;
    test::ScopedEnv tmpdir_{"TMPDIR", path_to_utf8(dir_ / "tmp")};
    fs::path game_ = dir_ / "game";
    fs::path site_ = dir_ / "site";
    test::HttpServer server_;
};

// The agent's download waits after each chunk until its average is back
// under the cap; a download behind the cap, or one without a cap, never waits.
TEST(SpeedCap, PauseKeepsTheAverageUnderTheCap) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint64_t cap, done;
        long long elapsed_ms, pause_ms;
    };
    const Case cases[] = {
        {AGENT_SPEED_CAP, 0, 0, 0},
        {AGENT_SPEED_CAP, 1024 * 1024, 0, 2000},    // 1 MiB at once: two seconds' worth
        {AGENT_SPEED_CAP, 1024 * 1024, 1500, 500},  // partly waited already
        {AGENT_SPEED_CAP, 1024 * 1024, 2000, 0},    // on schedule
        {AGENT_SPEED_CAP, 1024 * 1024, 9000, 0},    // behind: no wait
        {AGENT_SPEED_CAP, 512 * 1024 + 256 * 1024, 0, 1500},
        {0, 1024 * 1024 * 1024, 0, 0},      // no cap
        {1, ~std::uint64_t{0} / 2, 0, -1},  // no overflow: a very long wait
    };
    for (const Case& c : cases) {
        const milliseconds pause = speed_cap_pause(c.cap, c.done, milliseconds(c.elapsed_ms));
        if (c.pause_ms < 0) {
            EXPECT_GT(pause.count(), 1000LL * 3600 * 24 * 365) << c.done;
        } else {
            EXPECT_EQ(pause.count(), c.pause_ms) << c.cap << " " << c.done << " " << c.elapsed_ms;
        }
    }
}

TEST_F(ProgramUpdate, TheAgentLooksAtMostDailyOrOnceTheWrapperSawABuild) {
    const long long day = PROGRAM_CHECK_INTERVAL;
    const long long t = 1800000000;
    // Never looked: the first day starts now.
    EXPECT_FALSE(program_check_due(game_, host_platform(), t));
    const struct {
        long long now;
        bool due;
    } cases[] = {{t, false}, {t + day - 1, false}, {t + day, true}};
    for (const auto& c : cases) EXPECT_EQ(program_check_due(game_, host_platform(), c.now), c.due) << c.now - t;
    // The clock set back an hour: the day starts again there.
    EXPECT_FALSE(program_check_due(game_, host_platform(), t - 3600));
    EXPECT_FALSE(program_check_due(game_, host_platform(), t - 3600 + day - 1));
    EXPECT_TRUE(program_check_due(game_, host_platform(), t - 3600 + day));
    note_program_check(game_, host_platform(), t);

    // Nothing newer: no note.
    test::publish_build(site_ / "builds", BuildKind::Program, running_program_platform(), 4, "same build");
    const Deadline soon = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_FALSE(note_newer_program_build(inputs(), soon));
    EXPECT_FALSE(program_check_due(game_, host_platform(), t + 1));
    // A newer one: noted, and the agent looks at once; its look drops the note.
    test::publish_build(site_ / "builds", BuildKind::Program, running_program_platform(), 5, "newer build");
    EXPECT_TRUE(note_newer_program_build(inputs(), soon));
    EXPECT_TRUE(program_check_due(game_, host_platform(), t + 1));
    note_program_check(game_, host_platform(), t + 1);
    EXPECT_FALSE(fs::exists(note()));
    EXPECT_FALSE(program_check_due(game_, host_platform(), t + 2));
    // A deadline already past: nothing noted.
    EXPECT_FALSE(note_newer_program_build(inputs(), std::chrono::steady_clock::now()));
    EXPECT_FALSE(fs::exists(note()));
}

TEST_F(ProgramUpdate, AnElevatedRunAsksNothingAndInstallsNothing) {
    test::publish_build(site_ / "builds", BuildKind::Program, running_program_platform(), 9, "newer build");
    ProgramUpdateInputs given = inputs();
    given.elevated = true;
    given.selftest = false;
    EXPECT_FALSE(note_newer_program_build(given, NO_DEADLINE));
    const ProgramUpdateResult result = update_program_build(given);
    EXPECT_EQ(result.updated_to, std::nullopt);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(note()));
}

}  // namespace
}  // namespace lumvale
