// Child processes with a bound: every suite that starts a program waits for
// it at most a given time, then kills it and fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

}  // namespace lumvale::test
