// Small fixtures shared by the agent suites: temporary folders, environment
// overrides, whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent_test {

namespace fs = std::filesystem;

using lumvale::test::ScopedEnv;
using lumvale::test::TempDir;
using lumvale::test::write_file;

// Points the user's temporary folder (TMPDIR, or TMP and TEMP on Windows) at `dir`.
struct ScopedTempFolder {
    ScopedEnv tmpdir, tmp, temp;
    explicit ScopedTempFolder(const fs::path& dir)
        : tmpdir("TMPDIR", lumvale::path_to_utf8(dir)),
          tmp("TMP", lumvale::path_to_utf8(dir)),
          temp("TEMP", lumvale::path_to_utf8(dir)) {}
};

// Missing files read as "".
inline std::string read_file(const fs::path& path) { return lumvale::test::read_file_or_empty(path); }

inline fs::path golden(const std::string& name) {
    return fs::path(LUMVALE_SOURCE_DIR) / "tests" / "agent" / "golden" / name;
}

}  // namespace agent_test

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace agent_test {

// A real process running a copy of /bin/sleep under `image` (a stand-in for
// the game or the agent). It is ended and reaped at the end of the scope.
struct StandIn {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;

    explicit StandIn(const fs::path& image) {
        fs::create_directories(image.parent_path());
        if (!fs::exists(image)) fs::copy_file(fs::canonical("/bin/sleep"), image);
        pid = ::fork();
        if (pid == 0) {
            ::execl(image.c_str(), image.filename().c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until exec is done the child still runs the test program.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code ec;
        while (std::chrono::steady_clock::now() < until &&
               fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::canonical(image))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whether it has ended within `limit` (reaping it).
    bool ended(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!reaped) {
            if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
            else if (std::chrono::steady_clock::now() >= until) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reaped;
    }
    ~StandIn() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ended();
        }
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
};

}  // namespace agent_test
#endif
