// One update run of the translation, without any window: the check, and the
// update (download → unpack → patch → install → settings → agent state).
// The run is held through a shared pointer by its watcher and by the thread
// that works for it, so a job that runs on after its watcher is gone never
// touches freed memory. Everything the run has to say goes out as typed
// events (engine_events.h); its end as the outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/translation_state.h"
#include "engine/engine_events.h"
#include "platform/platform.h"
#include "release/offline_archive.h"
#include "release/release_servers.h"

namespace lumvale {

struct BuildResult;

// Headings of the failed steps, as the player reads them.
inline constexpr char CHECK_FAILED_HEADING[] = "Не удалось проверить обновление";
inline constexpr char UPDATE_FAILED_HEADING[] = "Не удалось установить обновление";
// Headings when the game folder cannot be updated at all.
inline constexpr char GAME_NOT_FOUND_HEADING[] = "Игра не найдена";
inline constexpr char PATCHER_NOT_FOUND_HEADING[] = "Не найден компонент обновления";

struct RunInputs {
    std::string versions_url;
    std::string base_url;
    std::filesystem::path game_dir;
    // A recovery: installs the newest version known (or the installed one)
    // whether or not it is newer, and writes the agent state after.
    bool force_patch = false;
    // An elevated twin: stages inside the game folder and runs only the
    // patcher recorded at install.
    bool elevated = false;
    // The game layout of the folder.
    Platform platform = host_platform();
    // An archive on disk to install instead of one from the server: its
    // version is installed whatever the versions list says (the player
    // chose it), verified exactly as a downloaded one.
    std::optional<OfflineArchive> offline;
};

// What keeps a game folder from being updated: its heading and a sentence
// that names the folder and what is missing; empty when nothing does.
struct FolderProblem {
    std::string heading;
    std::string details;
};
// What a folder must hold: the game (a check), or the patcher too (an update).
enum class FolderNeed { Game, GameAndPatcher };
std::optional<FolderProblem> folder_problem(const std::filesystem::path& game_dir, FolderNeed need,
                                            Platform platform = host_platform());

// How the run ended, for the role that started it.
struct RunOutcome {
    RunResult result = RunResult::None;  // of the last job that ended
    bool recovery = false;               // an update began as a recovery
    bool start_game = false;             // the player asked the caller to start the game
    // The failure (result Failed) will stay until the game's files or the
    // release change: the release does not fit the game's files.
    bool lasting_failure = false;
    // The player asked for the repair, which needs administrator rights: the
    // caller runs the recovery elevated.
    bool elevated_repair = false;
};

// What a run tells its watcher beyond the events, on the run's thread: each
// stage as it is reached, before its event is posted. May block or throw (to
// fail the step in hand); empty: nothing.
struct RunHooks {
    std::function<void(Stage)> on_stage;
};

class UpdateRun {
public:
    // The versions start as the settings file gives them.
    explicit UpdateRun(RunInputs inputs);

    // --- the jobs; each runs on the calling thread and ends with a Done event
    void check();
    void update();

    // Runs `job` (&UpdateRun::check or &UpdateRun::update) on a thread of its
    // own. A thread that cannot be started ends the job at once with an Error
    // and a Done event, so that nobody waits for it.
    static void start(const std::shared_ptr<UpdateRun>& run, void (UpdateRun::*job)());

    // --- inputs (set before a job starts)
    RunInputs inputs() const;
    void begin_recovery();
    void set_elevated(bool elevated);
    void set_hooks(RunHooks hooks);
    // The next update installs this archive (none: from the server again).
    void set_offline_archive(std::optional<OfflineArchive> offline);

    // --- the cancel token: once set, every step stops at its next test with
    // UpdateCancelled, and the job ends with Done(Cancelled).
    void cancel() noexcept { cancel_.store(true); }
    bool cancelled() const noexcept { return cancel_.load(); }
    const std::atomic<bool>* cancel_token() const noexcept { return &cancel_; }

    // --- events
    EventQueue& events() { return events_; }
    // Posts `event` and then calls the listener, on the posting thread.
    void post(EngineEvent event);
    // Called after every post (empty: none). Setting it waits for a call
    // under way, so that once replaced the old listener is never called.
    void set_listener(std::function<void()> listener);

    // --- versions, shared with the run's thread
    std::string local_version() const;
    std::string latest_version() const;
    void set_local_version(std::string value);
    void set_latest_version(std::string value);

    // The notice that the release server's list is out of date, from the
    // last check that fetched it (empty: the list was fresh).
    std::string list_notice() const;
    // The line saying that the check put a new build of the program in
    // place (empty: it did not).
    std::string program_notice() const;

    // --- outcome
    RunOutcome outcome() const;
    // The watcher's own ends of the run: a failure it showed after the jobs
    // (the game would not start), the player's wish to have the game started.
    void note_failure();
    void request_game_start();
    void request_elevated_repair();
    // Whether the recovery can only run with administrator rights here
    // (Windows, a game folder the user may not write); never for an elevated run.
    bool repair_needs_elevation() const;
    // The version an update started now installs, when it is known without
    // asking the server: the newest known when it is newer than the folder's.
    std::string pending_version() const;

    // What the last test of the game folder found (a check, or an update
    // that found the translation gone and repaired it).
    TranslationCheck translation() const;

    // --- the run's threads, so the process can wait for an install that has
    // begun before it ends
    bool committing() const;
    int running_jobs() const;
    // Waits until no job runs. While a commit is under way there is no
    // limit; otherwise the wait ends after `grace`. True when none is left.
    bool wait_idle(std::chrono::milliseconds grace);

private:
    void stage(Stage stage);
    void finish(RunResult result);
    void fail(const char* heading, const std::exception& error);
    void fail(const char* heading, const std::string& details);
    // Posts the Error event for `error` and writes it to the failure log.
    void report(const char* heading, const std::exception& error);
    // The update's steps once the version is known: download, unpack, build,
    // install, record.
    void install_version(const RunInputs& inputs, const std::filesystem::path& staging, const std::string& version);
    std::filesystem::path download_archive(const RunInputs& inputs, const std::filesystem::path& staging,
                                           const std::filesystem::path& kept, const std::string& version,
                                           std::string& signature);
    std::filesystem::path unpack_archive(const RunInputs& inputs, const std::filesystem::path& staging,
                                         const std::filesystem::path& archive, const std::string& version,
                                         const std::string& signature);
    std::optional<std::filesystem::path> fetch_by_member(const RunInputs& inputs, const std::filesystem::path& staging,
                                                         const std::filesystem::path& kept, const std::string& version,
                                                         std::vector<std::string>& keep,
                                                         std::vector<BuildResult>& results);
    std::vector<BuildResult> build_outputs(const RunInputs& inputs, const std::filesystem::path& staging,
                                           const std::filesystem::path& release, const std::vector<std::string>& keep);
    void install_outputs(const RunInputs& inputs, const std::filesystem::path& release,
                         const std::vector<BuildResult>& results, const std::vector<std::string>& keep);
    void record_install(const RunInputs& inputs, const std::string& version, const std::filesystem::path& patcher,
                        const std::filesystem::path& kept);
    TranslationCheck test_folder(const RunInputs& inputs);
    // The forced check of the versions list: keeps its stale notice for the
    // window (and logs it) and its mirrors for the download; the newest version.
    std::string fetch_latest(const RunInputs& inputs);
    // Where this run takes the release's files from.
    ReleaseServers release_servers(const RunInputs& inputs) const;
    void job_started();
    void job_finished();
    void commit_started();

    std::atomic<bool> cancel_{false};
    EventQueue events_;

    mutable std::mutex listener_mutex_;
    std::function<void()> listener_;

    mutable std::mutex mutex_;  // inputs, versions, outcome
    RunInputs inputs_;
    RunHooks hooks_;
    std::string local_version_;
    std::string latest_version_;
    RunOutcome outcome_;
    TranslationCheck translation_;
    std::string list_notice_;
    std::string program_notice_;
    std::vector<std::string> mirrors_;  // of the list this run verified
    bool mirrors_known_ = false;
    bool archive_failed_ = false;  // the update failed while it got its archive

    mutable std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    int running_ = 0;
    bool committing_ = false;
};

}  // namespace lumvale
