// Field sequences with the watch agent in the loop: the store updates one
// chapter, the game is started, the agent stops it and opens the recovery,
// and the recovery wizard (the built program, a real process) succeeds, is
// declined or fails; then the game is started again, and again after the
// pause, after the player's repair and after the store's next build. The
// agent's watch step runs here, against the game as a real process; the
// recovery it opens is a stand-in that only notes it was asked for, and the
// test then runs the wizard itself, as the player meets it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_files.h"
#include "agent/recovery_hold.h"
#include "agent/watch.h"
#include "field_world.h"

using namespace lumvale;
using namespace lumvale::field;

namespace {

using Problems = std::vector<std::string>;

const std::string OPENING = "Открываю мастер восстановления перевода";

// The game as the player starts it from the folder: a real process of
// deltarune_original.exe. A sleeping program stands in for the launcher's
// bytes while it runs; they are put back when it is gone.
class RunningGame {
public:
    explicit RunningGame(World& w) : image_(w.game / "deltarune_original.exe"), aside_(w.root / "launcher-aside") {
        fs::rename(image_, aside_);
        fs::copy_file(fs::canonical("/bin/sleep"), image_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(image_.c_str(), "deltarune_original.exe", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until exec is done the child still runs the test program.
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < until &&
               fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) != fs::canonical(image_))
            std::this_thread::sleep_for(5ms);
    }
    ~RunningGame() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ended(10s);
        }
        std::error_code ignored;
        fs::remove(image_, ignored);
        fs::rename(aside_, image_, ignored);
    }
    RunningGame(const RunningGame&) = delete;
    RunningGame& operator=(const RunningGame&) = delete;

    // Whether it ended within `limit` (reaping it).
    bool ended(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
            if (reaped_ || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(1ms);
        }
        return reaped_;
    }
    void quit() {
        ::kill(pid_, SIGTERM);
        ASSERT_TRUE(ended(10s));
    }

private:
    fs::path image_, aside_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The watch agent of the game folder, one step at a time, with a clock the
// test may move on.
struct Agent {
    explicit Agent(World& w) : world(w) {
        test::write_file(recovery, "#!/bin/sh\nexit 0\n");
        fs::permissions(recovery, fs::perms(0755));
        hooks.pause = [](std::chrono::milliseconds) {};
        hooks.executable = recovery;
        hooks.now = [this] { return unix_now() + later; };
    }

    // One step while `game` runs: whether the agent stopped it and opened
    // the recovery.
    bool step(RunningGame& game) {
        const std::size_t opened_before = opened();
        watch_once(world.game, host_platform(), hooks, memory);
        const bool acted = opened() > opened_before;
        EXPECT_EQ(game.ended(acted ? 10000ms : 100ms), acted) << "the game was stopped without a recovery";
        return acted;
    }
    // The player starts the game and the agent looks.
    bool game_start() {
        RunningGame game(world);
        return step(game);
    }

    std::size_t opened() const {
        const std::string log = test::read_file_or_empty(agent_log_path(world.game));
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find(OPENING, at)) != std::string::npos; at += OPENING.size()) ++count;
        return count;
    }
    std::optional<HoldReason> hold() const {
        const std::optional<RecoveryHold> held = current_recovery_hold(world.game);
        return held ? std::optional<HoldReason>(held->reason) : std::nullopt;
    }

    World& world;
    fs::path recovery = world.root / "recovery-stand-in";
    WatchHooks hooks;
    WatchMemory memory;
    long long later = 0;  // seconds the agent's clock is ahead
};

void installed(World& w) {
    w.lay_down_program();
    w.update();
    ASSERT_EQ(w.translated_problems(), Problems{}) << "the first update";
}

}  // namespace

// The store updates chapter 1 alone: the agent sees it by that target, not
// only by the chapter-select file, and the recovery translates it.
TEST(FieldAgent, AStoreUpdateOfOneChapterIsRecovered) {
    World w;
    installed(w);
    Agent agent(w);
    EXPECT_FALSE(agent.game_start()) << "a translated game";
    for (int i : {1, 3}) {
        SCOPED_TRACE(NAMES[i]);
        w.store_new_build(i);
        EXPECT_TRUE(agent.game_start());
        const ProgramRun recovery = w.recover();
        EXPECT_EQ(recovery.end.exit_code, 0);
        w.settle();
        EXPECT_EQ(w.translated_problems(), Problems{}) << "after the recovery";
        EXPECT_FALSE(agent.game_start()) << "after the recovery";
    }
}

// «Отмена» in the recovery wizard: that build of the game runs untranslated,
// however often it is started, until the store changes its files again or
// the player has the translation put back.
TEST(FieldAgent, ADeclinedRecoveryLetsTheBuildRun) {
    struct Case {
        const char* name;
        std::function<void(World&)> then;
        bool acted;  // at the next start of the game
    };
    const Case cases[] = {
        {"the store's next build", [](World& w) { w.store_new_build(3); }, true},
        {"the player's repair",
         [](World& w) {
             EXPECT_EQ(w.recover().end.exit_code, 0);
             w.settle();
             EXPECT_EQ(w.translated_problems(), Problems{}) << "after the repair";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        installed(w);
        Agent agent(w);
        w.store_new_build(1);
        ASSERT_TRUE(agent.game_start());

        Disturbance decline;
        decline.decline = true;
        const ProgramRun declined = w.recover(decline);
        EXPECT_EQ(declined.end.exit_code, 0);
        EXPECT_EQ(declined.screens, std::vector<std::string>{"recovery"});
        EXPECT_EQ(w.problems(), Problems{}) << "after the declined recovery";
        EXPECT_EQ(agent.hold(), HoldReason::Declined);

        agent.later = 30 * 86400;  // a month on: a decline has no pause
        EXPECT_FALSE(agent.game_start());
        EXPECT_FALSE(agent.game_start());
        EXPECT_FALSE(agent.memory.logged_hold.empty());

        c.then(w);
        EXPECT_EQ(agent.game_start(), c.acted);
        if (!c.acted) {
            EXPECT_FALSE(agent.hold());
        }
    }
}

// A recovery that fails for a reason that may pass (the server away) is tried
// again at a start of the game after a pause that grows; a game let run is
// never stopped when the pause ends. A release the patcher refuses for this
// build is tried once more, then the build runs until the store changes it.
TEST(FieldAgent, AFailedRecoveryIsTriedAgainAfterAGrowingPause) {
    World w;
    installed(w);
    Agent agent(w);
    w.store_new_build(1);
    ASSERT_TRUE(agent.game_start());

    Disturbance offline;
    offline.offline = true;
    const ProgramRun failed = w.recover(offline);
    EXPECT_EQ(failed.end.exit_code, 0);
    EXPECT_TRUE(failed.showed("error"));
    EXPECT_EQ(agent.hold(), HoldReason::Passing);
    {
        RunningGame game(w);
        EXPECT_FALSE(agent.step(game)) << "within the first pause";
        agent.later = 11 * 60;
        EXPECT_FALSE(agent.step(game)) << "the pause ended while the game was let run";
        game.quit();
    }
    EXPECT_TRUE(agent.game_start()) << "the first start after the pause";

    EXPECT_TRUE(w.recover(offline).showed("error"));
    agent.later = 11 * 60;
    EXPECT_FALSE(agent.game_start()) << "the second pause is longer";
    agent.later = 61 * 60;
    EXPECT_TRUE(agent.game_start()) << "after the second pause";

    // The server is back: the recovery succeeds and nothing is held.
    EXPECT_EQ(w.recover().end.exit_code, 0);
    w.settle();
    EXPECT_EQ(w.translated_problems(), Problems{});
    EXPECT_FALSE(agent.hold());
    EXPECT_FALSE(agent.game_start());

    // The store's next build, which the release does not fit.
    w.store_new_build(3);
    agent.later = 0;
    ASSERT_TRUE(agent.game_start());
    Disturbance refused;
    refused.patcher_refuses = true;
    EXPECT_TRUE(w.recover(refused).showed("error"));
    EXPECT_EQ(agent.hold(), HoldReason::Passing) << "once may still be a file the game held";
    agent.later = 11 * 60;
    EXPECT_TRUE(agent.game_start());
    EXPECT_TRUE(w.recover(refused).showed("error"));
    EXPECT_EQ(agent.hold(), HoldReason::Lasting);
    agent.later = 365 * 86400;
    EXPECT_FALSE(agent.game_start());
    EXPECT_EQ(w.problems(), Problems{});

    // Its next build is tried again.
    w.store_new_build(2);
    EXPECT_TRUE(agent.game_start());
}
