/*
 * Runs a child on Windows with two threads: the caller blocks in run_and_wait while the watcher
 * keeps the time. They share the cancel flag and, under the mutex, done; if the limit passes
 * before done is set, the watcher raises cancel.
 */
#ifdef _WIN32
// Windows: the program's own process layer starts the child; a watcher ends
// it once the time limit has passed.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"

namespace lumvale::test {

int run_child(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
    if (!options.out.empty() || !options.err.empty()) {
        ADD_FAILURE() << "run_child: redirected output is not supported on Windows";
        return -1;
    }
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watcher([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, options.limit, [&] { return done; })) cancel = true;
    });
    std::optional<int> code;
    try {
        code = run_and_wait({program, args, options.working_dir, ConsoleMode::Inherit}, cancel);
    } catch (const Error& e) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << e.what();
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the watcher cannot miss the change between checking done and
        // going to sleep.
        done = true;
    }
    ended.notify_all();
    // Joined before cancel is read, so its value is final, and before the locals the watcher
    // refers to go away.
    watcher.join();
    if (!code && cancel) {
        ADD_FAILURE() << "the child " << program.string() << " did not end within " << options.limit.count() << " ms";
    }
    return code.value_or(-1);
}

}  // namespace lumvale::test
#endif
