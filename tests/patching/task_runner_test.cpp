#include "patching/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "settings/product.h"

namespace lumvale {
namespace {

// What the tasks and the reports did, and a way for tasks to wait for each
// other (bounded: a task that waits in vain fails its test, never hangs it).
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;

    void add(const std::string& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
        changed.notify_all();
    }
    bool has(const std::string& entry) {
        for (const std::string& e : entries)
            if (e == entry) return true;
        return false;
    }
    bool wait_for(const std::string& entry) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return has(entry); });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

bool wait_for_stop(const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TaskRunner::Reports finished_into(Log& log) {
    TaskRunner::Reports reports;
    reports.finished = [&log](std::size_t index, std::size_t done) {
        log.add("reported " + std::to_string(index) + " as " + std::to_string(done));
    };
    return reports;
}

std::string failure_of(TaskRunner& runner, const TaskRunner::Reports& reports,
                       const std::atomic<bool>* cancel = nullptr) {
    try {
        runner.run(reports, cancel);
    } catch (const UpdateCancelled&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(TaskRunner, OneSlotRunsAndReportsInOrder) {
    Log log;
    TaskRunner runner(1);
    for (int i = 0; i < 3; ++i)
        runner.add([&log, i](const std::atomic<bool>&) { log.add("ran " + std::to_string(i)); });
    runner.close();
    TaskRunner::Reports reports = finished_into(log);
    reports.running = [&log](const std::vector<std::size_t>& running, std::size_t done) {
        std::string entry = "running";
        for (const std::size_t index : running) entry += " " + std::to_string(index);
        log.add(entry + " after " + std::to_string(done));
    };
    runner.run(reports);
    // A task that ends before the runner looks is reported done without a
    // report of its own running: only the finished reports are certain.
    std::vector<std::string> finished;
    for (const std::string& entry : log.all())
        if (entry.rfind("running", 0) != 0) finished.push_back(entry);
    EXPECT_EQ(finished, (std::vector<std::string>{"ran 0", "reported 0 as 1", "ran 1", "reported 1 as 2", "ran 2",
                                                  "reported 2 as 3"}));
    for (const std::string& entry : log.all()) {
        if (entry.rfind("running", 0) != 0) continue;
        EXPECT_TRUE(entry == "running 0 after 0" || entry == "running 1 after 1" || entry == "running 2 after 2")
            << entry;
    }
}

TEST(TaskRunner, SlotsRunSideBySide) {
    // Task 0 ends only once task 1 has begun: two slots run both at once.
    Log log;
    TaskRunner runner(2);
    runner.add([&log](const std::atomic<bool>&) {
        if (!log.wait_for("began 1")) throw std::runtime_error("task 1 never ran beside task 0");
    });
    runner.add([&log](const std::atomic<bool>&) { log.add("began 1"); });
    runner.close();
    EXPECT_EQ(failure_of(runner, {}), "");
}

TEST(TaskRunner, AFailureStopsTheTasksAfterItAndTheFirstInOrderIsRaised) {
    struct Case {
        const char* label;
        bool first_fails;
    };
    for (const Case c : {Case{"a later task fails", false}, Case{"both fail, the later one first", true}}) {
        SCOPED_TRACE(c.label);
        Log log;
        TaskRunner runner(3);
        // Task 0 ends once task 1's failure has stopped task 2 (so its slot
        // is not free before that); task 2 runs until it is stopped; task 3
        // is never taken.
        runner.add([&log, c](const std::atomic<bool>& stop) {
            if (!log.wait_for("stopped 2")) throw std::runtime_error("task 2 was never stopped");
            if (stop.load()) throw std::runtime_error("task 0 was stopped");
            if (c.first_fails) throw std::runtime_error("task 0 failed");
            log.add("finished 0");
        });
        runner.add([&log](const std::atomic<bool>&) {
            if (!log.wait_for("began 2")) throw std::runtime_error("task 2 never began");
            log.add("failing 1");
            throw std::runtime_error("task 1 failed");
        });
        runner.add([&log](const std::atomic<bool>& stop) {
            log.add("began 2");
            log.add(wait_for_stop(stop) ? "stopped 2" : "never stopped 2");
            throw UpdateCancelled();
        });
        runner.add([&log](const std::atomic<bool>&) { log.add("ran 3"); });
        runner.close();
        EXPECT_EQ(failure_of(runner, finished_into(log)), c.first_fails ? "task 0 failed" : "task 1 failed");
        EXPECT_TRUE(log.has("stopped 2"));
        EXPECT_FALSE(log.has("ran 3"));
        EXPECT_EQ(log.has("finished 0"), !c.first_fails);
    }
}

TEST(TaskRunner, CancelStopsTheRunningAndTakesNoMore) {
    // Cancelled before the run: nothing runs.
    {
        Log log;
        TaskRunner runner(2);
        runner.add([&log](const std::atomic<bool>&) { log.add("ran 0"); });
        runner.close();
        const std::atomic<bool> cancel{true};
        EXPECT_EQ(failure_of(runner, finished_into(log), &cancel), "cancelled");
        EXPECT_TRUE(log.all().empty());
    }
    // Cancelled while a task runs: it is stopped, and the next never starts.
    {
        Log log;
        std::atomic<bool> cancel{false};
        TaskRunner runner(1);
        runner.add([&](const std::atomic<bool>& stop) {
            cancel = true;
            if (!wait_for_stop(stop)) throw std::runtime_error("never stopped");
            throw UpdateCancelled();
        });
        runner.add([&log](const std::atomic<bool>&) { log.add("ran 1"); });
        runner.close();
        EXPECT_EQ(failure_of(runner, finished_into(log), &cancel), "cancelled");
        EXPECT_TRUE(log.all().empty());
    }
    // Stopped from another thread while the run waits for more tasks (not
    // closed): the running task is stopped, one added later never starts.
    {
        Log log;
        TaskRunner runner(2);
        runner.add([&](const std::atomic<bool>& stop) {
            log.add("began 0");
            if (!wait_for_stop(stop)) throw std::runtime_error("never stopped");
            throw UpdateCancelled();
        });
        std::thread other([&] {
            if (!log.wait_for("began 0")) return;
            runner.stop();
            runner.add([&log](const std::atomic<bool>&) { log.add("ran 1"); });
        });
        EXPECT_EQ(failure_of(runner, finished_into(log)), "cancelled");
        other.join();
        EXPECT_EQ(log.all(), (std::vector<std::string>{"began 0"}));
    }
    // Stopped before any task was added: a cancellation, not a success.
    {
        TaskRunner runner(2);
        runner.stop();
        EXPECT_EQ(failure_of(runner, {}), "cancelled");
    }
}

TEST(TaskRunner, AReportThatThrowsEndsTheRun) {
    Log log;
    TaskRunner runner(1);
    for (int i = 0; i < 3; ++i)
        runner.add([&log, i](const std::atomic<bool>&) { log.add("ran " + std::to_string(i)); });
    runner.close();
    TaskRunner::Reports reports;
    reports.finished = [](std::size_t, std::size_t) { throw std::runtime_error("the screen is gone"); };
    EXPECT_EQ(failure_of(runner, reports), "the screen is gone");
    // The next task waits for the report of the one before: it never starts.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"ran 0"}));
}

TEST(TaskRunner, TakesTasksAddedWhileItRuns) {
    // A task becomes ready while the runner works (here: added by the one
    // before it); the run ends once the runner is closed and all have run.
    Log log;
    TaskRunner runner(2);
    runner.add([&](const std::atomic<bool>&) {
        log.add("ran 0");
        runner.add([&log](const std::atomic<bool>&) { log.add("ran 1"); });
        runner.close();
    });
    EXPECT_EQ(failure_of(runner, finished_into(log)), "");
    EXPECT_TRUE(log.has("ran 1"));
    // Task 1 may end before the task that added it: either is reported
    // first, each once.
    const bool first_ended_first = log.has("reported 0 as 1") && log.has("reported 1 as 2");
    const bool added_ended_first = log.has("reported 1 as 1") && log.has("reported 0 as 2");
    EXPECT_NE(first_ended_first, added_ended_first) << ::testing::PrintToString(log.all());
}

}  // namespace
}  // namespace lumvale
