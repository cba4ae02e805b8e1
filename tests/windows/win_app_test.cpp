// The single-instance guard of the interactive roles on Windows: the real
// mutex "Local\LumvaleTranslationUpdater", as another process and the watch
// agent's probe see it.
#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "win_test_util.h"

using namespace lumvale;

namespace {

// Exit code of a child that creates the guard's mutex: 183 when it existed.
int other_process_creates_guard() {
    ProcessSpec spec;
    spec.program = wintest::child_program();
    spec.args = {"mutex", SINGLE_INSTANCE_MUTEX_NAME};
    return run_and_wait(spec);
}

}  // namespace

TEST(GuardOnWindows, SecondInstanceSeesTheFirstUntilItCloses) {
    EXPECT_STREQ(SINGLE_INSTANCE_MUTEX_NAME, "Local\\LumvaleTranslationUpdater");
    ASSERT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME)) << "another test holds the guard";
    {
        SingleInstance first;
        EXPECT_NE(first.handle, 0u);
        EXPECT_FALSE(first.already_running);
        EXPECT_TRUE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
        EXPECT_EQ(other_process_creates_guard(), 183);

        SingleInstance second;
        EXPECT_TRUE(second.already_running);
        second.close();
        second.close();  // a second close does nothing
        EXPECT_EQ(second.handle, 0u);
        EXPECT_TRUE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME)) << "the first still holds it";

        first.close();
        EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
    }
    {
        SingleInstance again;  // taken afresh once the last handle went
        EXPECT_FALSE(again.already_running);
    }  // the destructor releases it
    EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
    EXPECT_EQ(other_process_creates_guard(), 0);

    // Asked for another platform, the guard takes nothing.
    SingleInstance none(Platform::Mac);
    EXPECT_EQ(none.handle, 0u);
    EXPECT_FALSE(none.already_running);
    EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
}
