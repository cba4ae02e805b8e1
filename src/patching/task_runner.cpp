#include "patching/task_runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "settings/product.h"

namespace lumvale {

TaskRunner::TaskRunner(std::size_t slots) : workers_(std::max<std::size_t>(1, slots)) {}

std::size_t TaskRunner::add(Task task) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_.emplace_back();
    slot.task = std::move(task);
    const std::size_t index = slots_.size() - 1;
    if (index >= halt_at_) slot.stop = true;
    changed_.notify_all();
    return index;
}

void TaskRunner::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void TaskRunner::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    halt_from(0);
}

void TaskRunner::halt_from(std::size_t index) {
    halt_at_ = std::min(halt_at_, index);
    for (std::size_t i = index; i < slots_.size(); ++i) slots_[i].stop = true;
    changed_.notify_all();
}

void TaskRunner::work(const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cancel && cancel->load()) halt_from(0);
        if (next_ >= halt_at_) break;
        if (next_ >= slots_.size()) {
            if (closed_) break;
            // Not ready yet; the cancel flag is looked at again meanwhile.
            changed_.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        const std::size_t index = next_++;
        Slot& slot = slots_[index];
        running_.push_back(index);
        changed_.notify_all();
        lock.unlock();
        std::exception_ptr error;
        try {
            slot.task(slot.stop);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        running_.erase(std::find(running_.begin(), running_.end(), index));
        slot.error = error;
        slot.finished_ok = !error;
        if (error) halt_from(index + 1);
        finished_.push_back(index);
        const std::size_t mine = ++finished_total_;
        changed_.notify_all();
        // The next task waits until this one has been reported, so a report
        // that stops the run stops it before anything new starts.
        changed_.wait(lock, [&] { return reported_ >= mine; });
    }
    --workers_left_;
    changed_.notify_all();
}

void TaskRunner::run(const Reports& reports, const std::atomic<bool>* cancel) {
    std::exception_ptr report_error;
    std::vector<std::thread> workers;
    {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < workers_; ++i) {
            try {
                workers.emplace_back([this, cancel] { work(cancel); });
                ++workers_left_;
            } catch (...) {
                if (workers.empty()) throw;  // nothing started, nothing to wait for
                break;                       // fewer workers do the same work
            }
        }
        std::size_t done = 0;
        // Calls a report without the lock; one that throws stops everything.
        auto call = [&](const auto& report) {
            lock.unlock();
            try {
                report();
            } catch (...) {
                report_error = std::current_exception();
            }
            lock.lock();
            if (report_error) halt_from(0);
        };
        std::vector<std::size_t> shown_running;
        auto show_running = [&] {
            if (!reports.running || report_error || halted() || running_.empty() || running_ == shown_running) return;
            shown_running = running_;
            const std::vector<std::size_t> now = running_;
            call([&] { reports.running(now, done); });
        };
        while (workers_left_ > 0) {
            // The cancel flag is looked at between the workers' reports: a
            // running task is stopped within a few milliseconds.
            changed_.wait_for(lock, std::chrono::milliseconds(10));
            if (cancel && cancel->load()) halt_from(0);
            if (finished_.empty()) {
                show_running();
                continue;
            }
            std::vector<std::size_t> batch;
            batch.swap(finished_);
            for (const std::size_t index : batch) {
                if (!slots_[index].finished_ok || report_error || halted()) continue;
                ++done;
                if (reports.finished) call([&] { reports.finished(index, done); });
            }
            reported_ += batch.size();
            changed_.notify_all();
            show_running();
        }
    }
    for (std::thread& worker : workers) worker.join();

    if (report_error) std::rethrow_exception(report_error);
    for (const Slot& slot : slots_) {
        if (slot.error) std::rethrow_exception(slot.error);
        if (!slot.finished_ok) throw UpdateCancelled();  // never taken: the run was stopped
    }
    if (stopped_) throw UpdateCancelled();  // stopped before a task was added
}

}  // namespace lumvale
