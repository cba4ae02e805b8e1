/*
 * Holds one process-wide observer that file_step_reached calls with the step's name, on the
 * caller's thread; setting an empty one turns the calls off.
 */
#include "patching/step_hook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace lumvale {

namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const StepObserver> observer;
};

ObserverSlot& slot() {
    static ObserverSlot held;
    return held;
}

}  // namespace

void set_step_observer(StepObserver observer) {
    std::shared_ptr<const StepObserver> next;
    if (observer) next = std::make_shared<const StepObserver>(std::move(observer));
    std::lock_guard lock(slot().mutex);
    slot().observer = std::move(next);
}

void file_step_reached(std::string_view step) {
    // This copy keeps the observer alive through the call even if another thread replaces it
    // meanwhile.
    std::shared_ptr<const StepObserver> observer;
    {
        std::lock_guard lock(slot().mutex);
        observer = slot().observer;
    }
    if (observer) (*observer)(step);  // may block or throw: called without the lock
}

}  // namespace lumvale
