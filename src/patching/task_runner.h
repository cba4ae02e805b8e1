// A few worker threads for independent jobs (the patchers of the data files),
// apart from the jobs themselves: tasks are taken in the order they were
// added, what they finish is reported on the thread that waits for them, and
// a failure ends the run as if the tasks had run one by one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace lumvale {

class TaskRunner {
public:
    // Set while the task runs when its work is of no more use (a task before
    // it failed, the run was cancelled or a report threw): it should end soon.
    using Task = std::function<void(const std::atomic<bool>& stop)>;

    // Called on the thread in run(); either may throw to stop the run (the
    // running tasks are stopped, and run() raises that exception). Nothing
    // is reported once the run stops.
    struct Reports {
        // The tasks running now (their indexes, in the order taken) changed;
        // `done` tasks have been reported finished so far.
        std::function<void(const std::vector<std::size_t>& running, std::size_t done)> running;
        // Task `index` finished; it is the `done`-th to be reported.
        std::function<void(std::size_t index, std::size_t done)> finished;
    };

    // Up to `slots` tasks run at once (at least one).
    explicit TaskRunner(std::size_t slots);
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Adds a task and gives its index. Any thread may add, also a task while
    // run() is under way: a task becomes ready when its input has arrived.
    std::size_t add(Task task);
    // No more tasks come: run() ends once those added have ended.
    void close();
    // Stops the run from outside, as a cancel would: the running tasks are
    // stopped, none is taken any more, and run() raises UpdateCancelled
    // unless a task failed first. Any thread, before or during run().
    void stop();

    // Runs the tasks (once per runner) until all added before close() have
    // ended, or until a failure, a report that throws or `cancel` stops them;
    // `cancel` is looked at every few milliseconds. A task that fails stops
    // the tasks after it and lets those before it end; then the first failure
    // in order is raised. The report's exception goes before any task's, and
    // UpdateCancelled is raised when a task was never taken.
    void run(const Reports& reports, const std::atomic<bool>* cancel = nullptr);

private:
    struct Slot {
        Task task;
        std::atomic<bool> stop{false};
        std::exception_ptr error;
        bool finished_ok = false;
    };

    void work(const std::atomic<bool>* cancel);
    void halt_from(std::size_t index);  // with the lock held
    bool halted() const { return halt_at_ < slots_.size(); }

    const std::size_t workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Slot> slots_;  // a deque: a slot stays where it is while tasks are added
    bool closed_ = false;
    bool stopped_ = false;                                // by stop()
    std::size_t next_ = 0;                                // the next task to take
    std::size_t halt_at_ = static_cast<std::size_t>(-1);  // no task from here on is taken
    std::vector<std::size_t> running_;                    // in the order taken
    std::vector<std::size_t> finished_;                   // finished, not yet reported
    std::size_t finished_total_ = 0;
    std::size_t reported_ = 0;
    std::size_t workers_left_ = 0;
};

}  // namespace lumvale
