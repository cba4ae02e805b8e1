// A running program's file replaced by a new build: renamed aside, the new
// file in its name, both runnable; a failure puts the old one back.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::child_program;
using wintest::read_all;
using wintest::TempDir;

namespace {

// A copy of the helper with `extra` appended (still a runnable image).
void write_build(const fs::path& path, const std::string& extra) {
    std::string bytes = read_all(child_program());
    bytes += extra;
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Running {
    PROCESS_INFORMATION info{};
    explicit Running(const fs::path& program) {
        std::wstring line = L"\"" + program.wstring() + L"\" sleep 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &info))
            info.hProcess = nullptr;
    }
    ~Running() {
        if (!info.hProcess) return;
        ::TerminateProcess(info.hProcess, 0);
        ::WaitForSingleObject(info.hProcess, 10000);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
    }
};

}  // namespace

TEST(SelfReplace, ARunningProgramsFileIsMovedAsideAndReplaced) {
    ASSERT_TRUE(replaces_by_moving_aside());
    TempDir dir;
    const fs::path target = dir.path / "update.exe";
    const fs::path staged = dir.path / "update.exe.lumvale-new";
    const fs::path aside = dir.path / "update.exe.lumvale-prev";
    write_build(target, "old build");
    write_build(staged, "new build");
    const std::string old_bytes = read_all(target), new_bytes = read_all(staged);
    {
        Running old(target);
        ASSERT_NE(old.info.hProcess, nullptr);
        bool between = false;
        replace_executable(staged, target, aside, [&] {
            between = true;
            EXPECT_FALSE(fs::exists(target));
        });
        EXPECT_TRUE(between);
        EXPECT_EQ(read_all(target), new_bytes);
        EXPECT_EQ(read_all(aside), old_bytes);
        EXPECT_FALSE(fs::exists(staged));
        // The new file runs while the old one still does.
        ProcessSpec spec;
        spec.program = target;
        spec.args = {"exit", "7"};
        EXPECT_EQ(run_and_wait(spec), 7);
    }
    // Once nothing runs from it, the old file goes.
    std::error_code ec;
    EXPECT_TRUE(fs::remove(aside, ec)) << ec.message();
}

TEST(SelfReplace, AFailedReplacementPutsTheOldFileBack) {
    TempDir dir;
    const fs::path target = dir.path / "DELTARUNE.exe";
    const fs::path aside = dir.path / "DELTARUNE.exe.lumvale-prev";
    write_build(target, "old build");
    const std::string old_bytes = read_all(target);
    Running old(target);
    EXPECT_THROW(replace_executable(dir.path / "missing.exe", target, aside), Error);
    EXPECT_EQ(read_all(target), old_bytes);
    EXPECT_FALSE(fs::exists(aside));
}
