// Child processes started by tests. Every wait has a bound: past it the
// child is killed and the test fails or is told so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumvale::test {

// How long a suite waits for a program it started, unless it says otherwise.
inline constexpr std::chrono::seconds CHILD_LIMIT{120};

// Waits for the child `pid`. Past `limit` the child is killed, the test
// fails and -1 is the answer; otherwise the exit code, or 128 + the signal
// that ended it.
int wait_for_child(pid_t pid, std::chrono::milliseconds limit = CHILD_LIMIT);

// Polls, for at most `limit`, until `path` exists (true) or the child `pid`
// has ended (false; it is then reaped). Catches a file that a forked child
// keeps only for a moment, such as the temporary sibling of a copy.
bool wait_for_path(pid_t pid, const std::filesystem::path& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where a child runs and where its output goes.
struct ChildOptions {
    ChildOptions(std::filesystem::path working_dir_ = {}, std::filesystem::path out_ = {},
                 std::filesystem::path err_ = {}, std::chrono::milliseconds limit_ = CHILD_LIMIT)
        : working_dir(std::move(working_dir_)), out(std::move(out_)), err(std::move(err_)), limit(limit_) {}
    std::filesystem::path working_dir;  // empty: ours
    std::filesystem::path out, err;     // files for its standard output and error; empty: ours
    std::chrono::milliseconds limit;
};

// Runs `program` with `args` and the test's environment and waits for it as
// wait_for_child does. Its standard input is /dev/null.
int run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
              const ChildOptions& options = {});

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

    // Waits for the child to end. Polled every 2 milliseconds: when
    // `kill_when` answers true the child gets SIGKILL at once; after `limit`
    // it gets SIGKILL too.
    ChildEnd wait(std::chrono::milliseconds limit, const std::function<bool()>& kill_when = {});

private:
    pid_t pid_ = -1;
};

}  // namespace lumvale::test
