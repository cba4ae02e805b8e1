// What the watch agent needs from Windows itself: the game found by the full
// path of its image in this session (Toolhelp snapshot, QueryFullProcessImageNameW)
// and stopped alone, a guard mutex of an elevated process counted as held, a
// bounded run of a program, and leaving the working folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::child_program;
using wintest::TempDir;

namespace {

// A copy of the helper under `image`, running "sleep"; ended at the end of the
// scope. Without a console: Wine gives a console child a console host of its
// own, which can outlive a terminated child and keep the test's output open.
struct StandIn {
    PROCESS_INFORMATION process{};
    explicit StandIn(const fs::path& image) {
        fs::create_directories(image.parent_path());
        if (!fs::exists(image)) fs::copy_file(child_program(), image);
        std::wstring line = L"\"" + image.native() + L"\" sleep 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ::CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                         &startup, &process);
    }
    long pid() const { return static_cast<long>(process.dwProcessId); }
    bool ended(DWORD wait_ms) const { return ::WaitForSingleObject(process.hProcess, wait_ms) == WAIT_OBJECT_0; }
    ~StandIn() {
        if (!process.hProcess) return;
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, 5000);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
    }
};

}  // namespace

TEST(AgentProcesses, GameFoundByFullPathInThisFolderAndStoppedAlone) {
    TempDir dir;
    const fs::path game = dir.path / "Game" / "DELTARUNE.exe";
    const fs::path demo = dir.path / "Demo" / "DELTARUNE.exe";
    StandIn ours(game);
    StandIn other(demo);
    ASSERT_NE(ours.process.hProcess, nullptr);
    ASSERT_NE(other.process.hProcess, nullptr);

    EXPECT_EQ(find_processes({game}), std::vector<long>{ours.pid()});
    // The file name in another letter case is the same file on Windows.
    fs::path upper = dir.path / "GAME" / "deltarune.EXE";
    EXPECT_EQ(find_processes({upper}), std::vector<long>{ours.pid()});
    EXPECT_EQ(find_processes({demo}), std::vector<long>{other.pid()});
    EXPECT_TRUE(find_processes({dir.path / "Elsewhere" / "DELTARUNE.exe"}).empty());
    // Never this process (other instances of this suite may run beside it).
    const std::vector<long> same_program = find_processes({running_executable()});
    EXPECT_EQ(std::count(same_program.begin(), same_program.end(), static_cast<long>(::GetCurrentProcessId())), 0);

    // A process that runs another image is left alone.
    EXPECT_TRUE(stop_process(other.pid(), {game}, std::chrono::seconds(1)));
    EXPECT_FALSE(other.ended(100));
    EXPECT_TRUE(stop_process(ours.pid(), {game}, std::chrono::seconds(5)));
    EXPECT_TRUE(ours.ended(5000));
    EXPECT_FALSE(other.ended(100));
    EXPECT_TRUE(find_processes({game}).empty());
}

// A mutex that this process may not open (as an unelevated process may not
// open an elevated one's) counts as held, for the guard and for the probe.
TEST(AgentProcesses, MutexThatCannotBeOpenedCountsAsHeld) {
    const std::string name = "Local\\LumvaleTest_denied_" + std::to_string(::GetCurrentProcessId());
    const std::wstring wide(name.begin(), name.end());
    SECURITY_DESCRIPTOR descriptor;
    ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    alignas(DWORD) unsigned char acl_storage[64];
    ACL* acl = reinterpret_cast<ACL*>(acl_storage);
    ::InitializeAcl(acl, sizeof acl_storage, ACL_REVISION);  // no entry: nobody may open it
    ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    HANDLE held = ::CreateMutexW(&attributes, FALSE, wide.c_str());
    ASSERT_NE(held, nullptr);
    HANDLE again = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD error = ::GetLastError();
    if (again) ::CloseHandle(again);
    if (error != ERROR_ACCESS_DENIED) {
        ::CloseHandle(held);
        GTEST_SKIP() << "this system does not enforce the mutex's access list (Wine): error " << error;
    }
    NamedMutexResult result = create_named_mutex(name);
    EXPECT_EQ(result.handle, 0u);
    EXPECT_TRUE(result.already_exists);
    EXPECT_TRUE(named_mutex_exists(name));
    ::CloseHandle(held);
    EXPECT_FALSE(named_mutex_exists(name));
}

TEST(AgentProcesses, BoundedRunEndsAProgramThatTakesTooLong) {
    const std::string child = path_to_utf8(child_program());
    EXPECT_EQ(system_command_runner().run_bounded({child, "exit", "3"}, std::chrono::seconds(30)).exit_code, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(system_command_runner().run_bounded({child, "sleep", "60000"}, std::chrono::milliseconds(500)), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(AgentProcesses, LeavingTheWorkingFolderAndTheWriteProbe) {
    TempDir dir;
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.path.c_str()));
    leave_working_folder();
    wchar_t system_dir[MAX_PATH + 1];
    ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    EXPECT_TRUE(fs::equivalent(fs::current_path(), fs::path(system_dir)));
    // A folder we may write to is not denied, and the probe leaves nothing.
    EXPECT_FALSE(write_access_denied(dir.path));
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_FALSE(write_access_denied(dir.path / "missing"));
}
