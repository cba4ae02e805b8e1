// The program replacing itself as players meet it: the demo build, run from
// a copy of its own, finds a newer build of itself published beside the
// translation, and is killed at every step of the switch (the demo build's
// step points); every start after that leaves the copy the old build or the
// new one, runnable, and the next one ends on the new build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "engine/program_update.h"
#include "engine/self_switch.h"
#include "field_world.h"
#include "release/build_statement.h"
#include "release/build_test_util.h"

namespace lumvale::field {
namespace {

TEST(FieldProgram, KilledAtEveryStepOfTheSwitchTheNextStartEndsOnTheNewBuild) {
    const std::string demo = test::read_file(LUMVALE_DEMO_EXE);
    // The running build and a newer one: the same program, told apart by
    // bytes after its image (and the statement's build number).
    const std::string old_build = demo + "\nbuild before";
    const std::string new_build = demo + "\nbuild after";
    for (const std::string point : {"self-switch:journal", "self-switch:running:staged", "self-switch:running:done",
                                    "self-switch:recorded", ""}) {
        SCOPED_TRACE(point.empty() ? std::string("not killed") : point);
        World w;
        w.lay_down_program();
        ASSERT_FALSE(w.update().end.timed_out);
        ASSERT_TRUE(w.all_translated());
        const fs::path program = w.root / "program" / "lumvale-updater";
        test::write_file(program, old_build);
        fs::permissions(program, fs::perms::owner_all);
        const BuildStatement statement =
            test::publish_build(w.root / "server/builds", BuildKind::Program, running_program_platform(),
                                running_program_build() + 1, new_build, "lumvale-updater");

        Disturbance kill;
        kill.kill_at = point;
        const ProgramRun first = w.run_from(program, {}, kill);
        EXPECT_EQ(first.died_at_point, !point.empty());
        const std::string left = test::read_file(program);
        EXPECT_TRUE(left == old_build || left == new_build);
        // Whatever it left runs.
        const ProgramRun selftest = w.run_from(program, {"--selftest"});
        EXPECT_EQ(selftest.end.exit_code, 0);

        // The next start finishes the switch, or makes it again.
        const ProgramRun next = w.run_from(program, {});
        EXPECT_FALSE(next.end.timed_out);
        EXPECT_EQ(test::read_file(program), new_build);
        EXPECT_EQ(recorded_program_build(game_program_record(w.game)), statement);
        EXPECT_FALSE(fs::exists(switch_journal(w.game)));
        EXPECT_TRUE(w.all_translated());
        EXPECT_TRUE(w.problems().empty());
    }
}

// A process, not the test's child, that runs the file `image` is now (the
// same inode, so not an older file once at its path) with `game` on its
// command line; 0 when there is none.
pid_t process_running(const fs::path& image, const fs::path& game) {
    struct stat file {};
    if (::stat(image.c_str(), &file) != 0) return 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat running {};
        if (::stat((it->path() / "exe").c_str(), &running) != 0) continue;
        if (running.st_dev != file.st_dev || running.st_ino != file.st_ino) continue;
        std::string cmdline = test::read_file_or_empty(it->path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(" " + game.string() + " ") != std::string::npos) return std::stoi(name);
    }
    return 0;
}

// The watch agent in the agent home installs the newer build into its own
// file, ends its loop and starts again: what runs afterwards is the new file,
// still watching the same folder.
TEST(FieldProgram, TheAgentStartsAgainFromTheNewBuild) {
    const std::string demo = test::read_file(LUMVALE_DEMO_EXE);
    const std::string old_build = demo + "\nbuild before";
    const std::string new_build = demo + "\nbuild after";
    World w;
    w.lay_down_program();
    ASSERT_FALSE(w.update().end.timed_out);
    ASSERT_TRUE(w.all_translated());
    const fs::path agent = w.root / "home/.local/share" / AGENT_HOME_NAME / agent_exe_name(host_platform());
    test::write_file(agent, old_build);
    fs::permissions(agent, fs::perms::owner_all);
    const BuildStatement statement =
        test::publish_build(w.root / "server/builds", BuildKind::Program, running_program_platform(),
                            running_program_build() + 1, new_build, "lumvale-updater");
    // The launcher wrapper saw the build: the agent looks at once, not after its day.
    test::write_file(agent_dir(w.game) / PROGRAM_PENDING_NAME, std::to_string(statement.build) + "\n");

    pid_t started = 0;
    struct Stop {
        pid_t& pid;
        ~Stop() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } stop{started};
    {
        const std::unique_ptr<test::ChildProcess> first = w.start_agent(agent);
        const test::ChildEnd end = first->wait(120s);
        ASSERT_FALSE(end.timed_out) << "the agent did not end its loop after the switch";
        EXPECT_EQ(end.exit_code, 0);
    }
    EXPECT_EQ(test::read_file(agent), new_build);
    EXPECT_EQ(recorded_program_build(agent.parent_path() / PROGRAM_RECORD_NAME), statement);
    // The old agent started its successor before it ended: it runs already
    // (a bound only for a broken start).
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while ((started = process_running(agent, w.game)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(started, 0) << "no agent runs from the new build";
    EXPECT_TRUE(test::read_file_or_empty(fs::path("/proc") / std::to_string(started) / "cmdline").find("--watch") !=
                std::string::npos);
    EXPECT_EQ(test::read_file(agent), new_build);
    EXPECT_EQ(recorded_program_build(game_program_record(w.game)), statement);
    EXPECT_NE(test::read_file_or_empty(agent_log_path(w.game)).find(program_updated_line(statement.build)),
              std::string::npos);
}

}  // namespace
}  // namespace lumvale::field
