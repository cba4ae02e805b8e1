// Event tuples that the worker threads post to the window, and the queue that
// carries them. The queue is the only channel from a worker to the GUI thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace lumvale {

struct WorkflowEvent {
    std::string kind;              // "check_complete", "progress", "updated", ...
    std::optional<int> value;      // progress: percentage, empty when no measure exists
    std::string text;              // progress: status text; error: heading
    std::string details;           // error: the failure's message

    static WorkflowEvent simple(std::string kind) { return WorkflowEvent{std::move(kind), std::nullopt, {}, {}}; }
    static WorkflowEvent progress(std::optional<int> value, std::string text) {
        return WorkflowEvent{"progress", value, std::move(text), {}};
    }
    // The download's figures under the progress bar (empty: none).
    static WorkflowEvent transfer(std::string text) { return WorkflowEvent{"transfer", std::nullopt, std::move(text), {}}; }
    static WorkflowEvent error(std::string heading, std::string details) {
        return WorkflowEvent{"error", std::nullopt, std::move(heading), std::move(details)};
    }
};

// Unbounded first-in first-out queue; posting never blocks on the reader.
class EventQueue {
public:
    void post(WorkflowEvent event) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(event));
    }

    // The oldest event, or nothing when the queue is empty. Never waits.
    std::optional<WorkflowEvent> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        WorkflowEvent event = std::move(items_.front());
        items_.pop_front();
        return event;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<WorkflowEvent> items_;
};

}  // namespace lumvale
