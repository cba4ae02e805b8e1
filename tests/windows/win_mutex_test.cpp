// Named mutexes against the real Win32 objects: the single-instance guard's
// "already exists" signal, the agent's probe by name, and the lifetime.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/mutex.h"
#include "platform/process.h"
#include "win_test_util.h"

using namespace lumvale;

namespace {

// Unique per test process, so parallel suites never share one.
std::string unique_name(const std::string& stem) {
    return "Local\\LumvaleTest_" + stem + "_" + std::to_string(::GetCurrentProcessId());
}

int child_creates(const std::string& name) {
    ProcessSpec spec;
    spec.program = wintest::child_program();
    spec.args = {"mutex", name};
    return run_and_wait(spec);
}

}  // namespace

TEST(NamedMutex, SecondCreationSeesItAndItVanishesWithTheLastHandle) {
    std::string name = unique_name("guard");
    EXPECT_FALSE(named_mutex_exists(name));

    NamedMutexResult first = create_named_mutex(name);
    ASSERT_NE(first.handle, 0u);
    EXPECT_FALSE(first.already_exists);
    EXPECT_TRUE(named_mutex_exists(name));

    NamedMutexResult second = create_named_mutex(name);
    EXPECT_NE(second.handle, 0u);
    EXPECT_TRUE(second.already_exists);

    // Another process of the same logon sees it too; our handle keeps it alive.
    EXPECT_EQ(child_creates(name), 183);

    close_named_mutex(second.handle);
    EXPECT_TRUE(named_mutex_exists(name)) << "one handle is still open";
    close_named_mutex(first.handle);
    EXPECT_FALSE(named_mutex_exists(name));
    EXPECT_EQ(child_creates(name), 0) << "after the last handle closed the name is free";
    close_named_mutex(0);  // ignored
}

TEST(NamedMutex, ProbeIsExactAboutTheName) {
    std::string name = unique_name("probe");
    NamedMutexResult held = create_named_mutex(name);
    ASSERT_NE(held.handle, 0u);
    EXPECT_TRUE(named_mutex_exists(name));
    EXPECT_FALSE(named_mutex_exists(name + "x"));
    EXPECT_FALSE(named_mutex_exists(unique_name("other")));
    close_named_mutex(held.handle);
}

TEST(NamedMutex, ProbeOfANameHeldByAnotherKindOfObjectCountsAsAbsent) {
    // OpenMutexW fails on an event of that name; the probe must say "absent", not throw.
    std::string name = unique_name("event");
    std::wstring wide(name.begin(), name.end());
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(named_mutex_exists(name));
    // Creating a mutex of that name fails: no handle, and not "already running".
    NamedMutexResult result = create_named_mutex(name);
    EXPECT_EQ(result.handle, 0u);
    EXPECT_FALSE(result.already_exists);
    ::CloseHandle(event);
}
