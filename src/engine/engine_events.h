// What an update run tells whoever watches it: typed events, posted by the
// run's thread into a queue that the watcher drains on its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumvale {

// The points an update passes, in order.
// Verified: an elevated run's archive held open and checked, before it is
// unpacked.
enum class Stage { Staging, Download, Extract, Verified, Build, Install, Settings, Recovery, Done };

// "staging", "download", ... (for logs and test output).
const char* stage_name(Stage stage);

// How a job of the run ended.
enum class RunResult {
    None,       // no job has ended yet
    Checked,    // the check found the versions (the run holds them)
    UpToDate,   // nothing newer to install
    Updated,    // the newest version is installed
    Cancelled,  // the user cancelled; nothing was shown for it
    Failed,     // an Error event said why
    // The translation installed in the game folder is gone or incomplete
    // (the run holds what was found); nothing was installed.
    NeedsRepair,
};

namespace event {

// The update reached `stage` (posted before the stage's work).
struct StageReached {
    Stage stage;
};
// The step under the progress bar: a percentage, empty when no measure exists.
struct Progress {
    std::optional<int> value;
    std::string text;
};
// The download's figures under the bar (empty text: none).
struct Transfer {
    std::string text;
};
// The version the update installs, once it is known (before the
// download), beside the one the game folder has now ("0": none).
struct Installing {
    std::string installed;
    std::string version;
};
// What the release brings before the download: the bytes that will really
// be fetched and the release's notes (empty: none), from its signed index.
struct ReleaseInfo {
    std::uint64_t download_bytes = 0;
    std::string notes;
};
// A failure to show: the heading of the failed step and the failure's
// message (details); with it, when known, what happened in a sentence, what
// the player can do, and whether trying again can help.
struct Error {
    Error(std::string heading, std::string details, std::string reason = {}, std::string advice = {},
          bool can_retry = false, bool offer_archive = false)
        : heading(std::move(heading)),
          details(std::move(details)),
          reason(std::move(reason)),
          advice(std::move(advice)),
          can_retry(can_retry),
          offer_archive(offer_archive) {}
    std::string heading;
    std::string details;
    std::string reason;
    std::string advice;
    bool can_retry = false;
    // The update failed while it got its archive: an archive on disk may
    // stand in for it.
    bool offer_archive = false;
};
// The job has ended; the last event of every job.
struct Done {
    RunResult result;
};

}  // namespace event

using EngineEvent = std::variant<event::StageReached, event::Progress, event::Transfer, event::Installing,
                                 event::ReleaseInfo, event::Error, event::Done>;

// Unbounded first-in first-out queue; posting never blocks on the reader.
class EventQueue {
public:
    void post(EngineEvent event) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(event));
    }

    // The oldest event, or nothing when the queue is empty. Never waits.
    std::optional<EngineEvent> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        EngineEvent event = std::move(items_.front());
        items_.pop_front();
        return event;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<EngineEvent> items_;
};

}  // namespace lumvale
