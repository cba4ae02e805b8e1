// The program replacing itself as players meet it: the demo build, run from
// a copy of its own, finds a newer build of itself published beside the
// translation, and is killed at every step of the switch (the demo build's
// step points); every start after that leaves the copy the old build or the
// new one, runnable, and the next one ends on the new build.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumvale::field
