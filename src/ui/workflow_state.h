// State shared between the updater window and its worker threads. The window
// and every worker hold it through a shared pointer, so a worker that runs on
// after the window is gone never touches freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "patching/step_hook.h"
#include "ui/workflow_events.h"

namespace lumvale {

class WorkflowState {
public:
    EventQueue events;
    std::atomic<bool> cancel_event{false};

    std::string local_version() const {
        std::lock_guard lock(versions_mutex_);
        return local_version_;
    }
    std::string latest_version() const {
        std::lock_guard lock(versions_mutex_);
        return latest_version_;
    }
    void set_local_version(std::string value) {
        std::lock_guard lock(versions_mutex_);
        local_version_ = std::move(value);
    }
    void set_latest_version(std::string value) {
        std::lock_guard lock(versions_mutex_);
        latest_version_ = std::move(value);
    }

    // Worker bookkeeping, so the process can wait for an install that has
    // begun before it ends.
    void worker_started() {
        std::lock_guard lock(workers_mutex_);
        ++running_;
    }
    void worker_finished() {
        {
            std::lock_guard lock(workers_mutex_);
            --running_;
            if (running_ == 0) committing_ = false;
        }
        workers_changed_.notify_all();
    }
    // From here on the update writes to the game folder and the settings
    // file; it must not be cut off.
    void commit_started() {
        {
            std::lock_guard lock(workers_mutex_);
            committing_ = true;
        }
        workers_changed_.notify_all();
    }
    bool committing() const {
        std::lock_guard lock(workers_mutex_);
        return committing_;
    }
    int running_workers() const {
        std::lock_guard lock(workers_mutex_);
        return running_;
    }

    // Waits until no worker runs. While a commit is under way there is no
    // limit; otherwise the wait ends after `grace`. True when none is left.
    bool wait_idle(std::chrono::milliseconds grace) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        std::unique_lock lock(workers_mutex_);
        while (running_ > 0) {
            if (committing_) {
                workers_changed_.wait(lock);
            } else if (workers_changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                       !committing_) {
                return running_ == 0;
            }
        }
        return true;
    }

    // Each stage the update worker reaches ("staging", "download", "extract",
    // "build", "install", "settings", "recovery", "done") is the step
    // "stage:<name>" of this run.
    void stage(std::string_view name) const { file_step_reached("stage:" + std::string(name), this); }

private:
    mutable std::mutex versions_mutex_;
    std::string local_version_;
    std::string latest_version_;

    mutable std::mutex workers_mutex_;
    std::condition_variable workers_changed_;
    int running_ = 0;
    bool committing_ = false;
};

// Everything a worker needs, copied when it starts.
struct WorkerContext {
    std::shared_ptr<WorkflowState> state;
    std::string versions_url;
    std::string base_url;
    std::filesystem::path game_dir;
    bool force_patch = false;
    // An elevated twin: stages inside the game folder and runs only the
    // patcher recorded at install.
    bool elevated = false;
};

}  // namespace lumvale
