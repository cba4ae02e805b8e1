// A program started by a test as a real child process: its own argument
// list and argv[0], the test's environment with some variables changed, and
// a wait that always has a bound and can kill the child at a chosen moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumvale::test {

struct ChildEnd {
    int exit_code = -1;      // the exit status when the child exited
    bool killed = false;     // ended by the test (kill_when, or the time limit)
    bool timed_out = false;  // the time limit passed
};

class ChildProcess {
public:
    // Starts `program` with `args`; `env` sets (or, with nullopt, removes)
    // variables of the test's own environment; `argv0` empty: the program's
    // path. `in_child` runs in the child just before the program replaces it
    // (a working folder, an open file to hand down); async-signal-safe calls only.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& argv0 = {},
                 const std::function<void()>& in_child = {});
    // A child still running is killed.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end. Polled every 100 microseconds: when
    // `kill_when` answers true the child gets SIGKILL at once; after `limit`
    // it gets SIGKILL too.
    ChildEnd wait(std::chrono::milliseconds limit, const std::function<bool()>& kill_when = {});

private:
    pid_t pid_ = -1;
};

}  // namespace lumvale::test
