#include "engine/update_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "agent/agent_files.h"
#include "agent/elevation.h"
#include "agent/failure_log.h"
#include "agent/takeover.h"
#include "engine/download_figures.h"
#include "engine/failure_report.h"
#include "engine/member_plan.h"
#include "engine/patcher_update.h"
#include "engine/program_update.h"
#include "engine/progress_scale.h"
#include "engine/staging.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "patching/sources.h"
#include "patching/step_hook.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/folder_rights.h"
#include "platform/fs.h"
#include "release/extract.h"
#include "release/http.h"
#include "release/kept_download.h"
#include "release/member_fetch.h"
#include "release/release_index.h"
#include "release/release_servers.h"
#include "release/signatures.h"
#include "release/verified_archive.h"
#include "release/version_check.h"
#include "release/versions.h"
#include "settings/product.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::Staging: return "staging";
        case Stage::Download: return "download";
        case Stage::Extract: return "extract";
        case Stage::Verified: return "verified";
        case Stage::Build: return "build";
        case Stage::Install: return "install";
        case Stage::Settings: return "settings";
        case Stage::Recovery: return "recovery";
        case Stage::Done: return "done";
    }
    return "?";
}

// The installed version is this folder's own (two game folders share one
// settings file); the newest known is the settings file's.
UpdateRun::UpdateRun(RunInputs inputs)
    : inputs_(std::move(inputs)),
      local_version_(folder_installed_version(inputs_.game_dir, inputs_.platform)),
      latest_version_(latest_cached_version()) {}

std::optional<FolderProblem> folder_problem(const fs::path& game_dir, FolderNeed need, Platform platform) {
    const bool patcher = need == FolderNeed::GameAndPatcher;
    const std::string folder = path_to_utf8(game_dir);
    const fs::path root = root_target(game_dir, platform);
    const bool has_game = entry_exists(root);
    const fs::path patcher_path = agent_dir(game_dir) / "bin" / platform_id(platform) / patcher_file_name(platform);
    const bool has_patcher = !patcher || entry_exists(patcher_path);
    if (has_game && has_patcher) return std::nullopt;
    const std::string game_line = "В папке " + folder + " нет игры DELTARUNE: не найден её файл " +
                                  path_to_utf8(root.lexically_relative(game_dir)) + ".";
    const std::string patcher_line = "В папке игры " + folder + " нет компонента обновления " +
                                     path_to_utf8(patcher_path.lexically_relative(game_dir)) + ".";
    if (!has_game) {
        std::string details = game_line;
        if (!has_patcher)
            details +=
                "\nНет в ней и компонента обновления " + path_to_utf8(patcher_path.lexically_relative(game_dir)) + ".";
        details += "\nЗапустите программу обновления из папки игры или укажите папку игры параметром --install-dir.";
        return FolderProblem{GAME_NOT_FOUND_HEADING, details};
    }
    return FolderProblem{
        PATCHER_NOT_FOUND_HEADING,
        patcher_line + "\nРаспакуйте в папку игры полный комплект перевода вместе с папкой " + AGENT_DIR_NAME + "."};
}

// --- inputs, events, versions, outcome --------------------------------------

namespace {

ListTrust list_trust(const RunInputs& inputs, std::string* stale_notice, std::vector<std::string>* mirrors) {
    ListTrust trust;
    trust.elevated = inputs.elevated;
    trust.stale_notice = stale_notice;
    trust.mirrors = mirrors;
    return trust;
}

}  // namespace

std::string UpdateRun::list_notice() const {
    std::lock_guard lock(mutex_);
    return list_notice_;
}

std::string UpdateRun::program_notice() const {
    std::lock_guard lock(mutex_);
    return program_notice_;
}

std::string UpdateRun::fetch_latest(const RunInputs& inputs) {
    std::string stale_notice;
    std::vector<std::string> mirrors;
    const std::string newest = check_latest(inputs.versions_url, CheckKind::Forced, cancel_token(),
                                            list_trust(inputs, &stale_notice, &mirrors))
                                   .second;
    {
        std::lock_guard lock(mutex_);
        list_notice_ = stale_notice;
        mirrors_ = std::move(mirrors);
        mirrors_known_ = true;
    }
    if (!stale_notice.empty()) agent_log(inputs.game_dir, stale_notice);
    return newest;
}

ReleaseServers UpdateRun::release_servers(const RunInputs& inputs) const {
    ReleaseServers servers{inputs.base_url, {}};
    std::lock_guard lock(mutex_);
    if (mirrors_known_) servers.mirrors = mirrors_;
    else if (!inputs.elevated)
        // The list was not fetched in this run: the mirrors of the last one
        // this user's runs accepted.
        servers.mirrors = remembered_mirrors(inputs.versions_url);
    return servers;
}

RunInputs UpdateRun::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

void UpdateRun::begin_recovery() {
    std::lock_guard lock(mutex_);
    inputs_.force_patch = true;
    outcome_.recovery = true;
}

void UpdateRun::set_hooks(RunHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

void UpdateRun::set_elevated(bool elevated) {
    std::lock_guard lock(mutex_);
    inputs_.elevated = elevated;
}

void UpdateRun::set_offline_archive(std::optional<OfflineArchive> offline) {
    std::lock_guard lock(mutex_);
    inputs_.offline = std::move(offline);
}

void UpdateRun::post(EngineEvent event) {
    events_.post(std::move(event));
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_();
}

void UpdateRun::set_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

std::string UpdateRun::local_version() const {
    std::lock_guard lock(mutex_);
    return local_version_;
}

std::string UpdateRun::latest_version() const {
    std::lock_guard lock(mutex_);
    return latest_version_;
}

void UpdateRun::set_local_version(std::string value) {
    std::lock_guard lock(mutex_);
    local_version_ = std::move(value);
}

void UpdateRun::set_latest_version(std::string value) {
    std::lock_guard lock(mutex_);
    latest_version_ = std::move(value);
}

RunOutcome UpdateRun::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

void UpdateRun::note_failure() {
    std::lock_guard lock(mutex_);
    outcome_.result = RunResult::Failed;
}

void UpdateRun::request_game_start() {
    std::lock_guard lock(mutex_);
    outcome_.start_game = true;
}

void UpdateRun::request_elevated_repair() {
    std::lock_guard lock(mutex_);
    outcome_.elevated_repair = true;
}

bool UpdateRun::repair_needs_elevation() const {
    const RunInputs inputs = this->inputs();
    return !inputs.elevated && recovery_needs_elevation(inputs.game_dir, inputs.platform);
}

std::string UpdateRun::pending_version() const {
    std::lock_guard lock(mutex_);
    if (inputs_.force_patch || latest_version_.empty() || !is_newer(latest_version_, local_version_)) return {};
    return latest_version_;
}

TranslationCheck UpdateRun::translation() const {
    std::lock_guard lock(mutex_);
    return translation_;
}

TranslationCheck UpdateRun::test_folder(const RunInputs& inputs) {
    TranslationCheck found = check_installed_translation(inputs.game_dir, inputs.platform);
    std::lock_guard lock(mutex_);
    translation_ = found;
    return found;
}

void UpdateRun::stage(Stage stage) {
    file_step_reached(std::string("stage:") + stage_name(stage));
    std::function<void(Stage)> on_stage;
    {
        std::lock_guard lock(mutex_);
        on_stage = hooks_.on_stage;
    }
    if (on_stage) on_stage(stage);  // may block or throw: called without the lock
    post(event::StageReached{stage});
}

void UpdateRun::finish(RunResult result) {
    {
        std::lock_guard lock(mutex_);
        outcome_.result = result;
    }
    post(event::Done{result});
}

void UpdateRun::report(const char* heading, const std::exception& error) {
    const FailureReport report = describe_failure(error);
    const std::string details = error_text(error);
    log_failure(inputs().game_dir, std::string(heading) + ": " + failure_text(report));
    bool offer_archive = false;
    {
        std::lock_guard lock(mutex_);
        offer_archive = archive_failed_;
    }
    // No connection to the server at all: the check fails before any download.
    if (std::string_view(heading) == CHECK_FAILED_HEADING && dynamic_cast<const TransferError*>(&error))
        offer_archive = true;
    post(event::Error{heading, details, report.reason, report.advice, report.can_retry, offer_archive});
}

void UpdateRun::fail(const char* heading, const std::exception& error) {
    report(heading, error);
    finish(RunResult::Failed);
}

void UpdateRun::fail(const char* heading, const std::string& details) {
    // A message of our own that says what to do already; trying again helps
    // once the player has seen to it.
    log_failure(inputs().game_dir, std::string(heading) + ": " + details);
    post(event::Error{heading, details, {}, {}, true});
    finish(RunResult::Failed);
}

// --- the run's threads -------------------------------------------------------

void UpdateRun::start(const std::shared_ptr<UpdateRun>& run, void (UpdateRun::*job)()) {
    run->job_started();
    try {
        std::thread([run, job] {
            ((*run).*job)();
            update_protocol::end_thread_crypto();
            run->job_finished();
        }).detach();
    } catch (const std::exception& error) {
        run->job_finished();
        run->fail(job == &UpdateRun::check ? CHECK_FAILED_HEADING : UPDATE_FAILED_HEADING, error);
    }
}

void UpdateRun::job_started() {
    std::lock_guard lock(jobs_mutex_);
    ++running_;
}

void UpdateRun::job_finished() {
    {
        std::lock_guard lock(jobs_mutex_);
        --running_;
        if (running_ == 0) committing_ = false;
    }
    jobs_changed_.notify_all();
}

// From here on the update writes to the game folder and the settings file;
// it must not be cut off.
void UpdateRun::commit_started() {
    {
        std::lock_guard lock(jobs_mutex_);
        committing_ = true;
    }
    jobs_changed_.notify_all();
}

bool UpdateRun::committing() const {
    std::lock_guard lock(jobs_mutex_);
    return committing_;
}

int UpdateRun::running_jobs() const {
    std::lock_guard lock(jobs_mutex_);
    return running_;
}

bool UpdateRun::wait_idle(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(jobs_mutex_);
    while (running_ > 0) {
        if (committing_) {
            jobs_changed_.wait(lock);
        } else if (jobs_changed_.wait_until(lock, deadline) == std::cv_status::timeout && !committing_) {
            return running_ == 0;
        }
    }
    return true;
}

// --- the jobs ----------------------------------------------------------------

void UpdateRun::check() {
    const RunInputs inputs = this->inputs();
    try {
        if (const std::optional<FolderProblem> problem =
                folder_problem(inputs.game_dir, FolderNeed::Game, inputs.platform)) {
            fail(problem->heading.c_str(), problem->details);
            return;
        }
        // The game's files first, whatever the server or the agent says: a
        // game that lost its translation is never "up to date".
        set_local_version(folder_installed_version(inputs.game_dir, inputs.platform));
        if (needs_repair(test_folder(inputs))) {
            finish(RunResult::NeedsRepair);
            return;
        }
        const std::string newest = fetch_latest(inputs);
        set_latest_version(newest);
        // An archive kept for an older release is of no more use. An
        // elevated run deletes nothing in the user's temporary folder.
        if (!inputs.elevated) remove_superseded_kept_download(version_url(newest, "patch.zip", inputs.base_url));
        // A translation that is current leaves time for the program itself;
        // one to install goes first (its install deploys this process's image).
        const fs::path program_file = window_program_file();
        if (!program_file.empty() && !inputs.elevated && !is_newer(newest, local_version())) {
            ProgramUpdateInputs program;
            program.game_dir = inputs.game_dir;
            program.base_url = inputs.base_url;
            program.platform = inputs.platform;
            program.running = program_file;
            program.cancel = cancel_token();
            update_patcher_build(inputs.game_dir, inputs.base_url, inputs.platform, inputs.elevated, cancel_token());
            const ProgramUpdateResult updated = update_program_build(program);
            if (updated.updated_to) {
                std::lock_guard lock(mutex_);
                program_notice_ = program_updated_line(*updated.updated_to);
            }
        }
        finish(RunResult::Checked);
    } catch (const UpdateCancelled&) {
        finish(RunResult::Cancelled);
    } catch (const std::exception& error) {
        fail(CHECK_FAILED_HEADING, error);
    } catch (...) {
        fail(CHECK_FAILED_HEADING, Error("Неизвестная ошибка"));
    }
}

void UpdateRun::update() {
    RunInputs inputs = this->inputs();
    {
        std::lock_guard lock(mutex_);
        archive_failed_ = false;
    }
    fs::path staging;
    RunResult result = RunResult::Failed;
    // Nothing is fetched for a folder that cannot be updated.
    std::optional<FolderProblem> problem;
    try {
        problem = folder_problem(inputs.game_dir, FolderNeed::GameAndPatcher, inputs.platform);
    } catch (...) {
        // Then the steps below name what fails.
    }
    if (problem) {
        stage(Stage::Done);
        fail(problem->heading.c_str(), problem->details);
        return;
    }
    try {
        // A private staging folder named after the newest version known now,
        // which the settings file gave unless a check ran (the name is made
        // safe there: a hand-edited value is no version and is never newer,
        // so the check below asks the server).
        stage(Stage::Staging);
        // An elevated run deletes nothing in the user's temporary folder:
        // the user's own runs clean it up.
        if (inputs.elevated) {
            remove_stale_staging(agent_dir(inputs.game_dir));
        } else {
            remove_stale_staging();
            // Only a kept folder of this user's own: what another account made
            // of that name in a shared temporary folder is left alone.
            const fs::path shared = kept_download_dir();
            if (entry_exists(shared) && claim_private_folder(shared))
                remove_stale_kept_download(shared, std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
        }
        remove_install_leftovers(inputs.game_dir);
        return_launcher_set_aside(inputs.game_dir);
        const std::string newest = latest_version();
        // The user's temporary folder is the user's to change: an elevated
        // run stages where only administrators write.
        staging = inputs.elevated ? create_private_staging_dir(inputs.game_dir, newest) : create_staging_dir(newest);

        // A translation the game has thrown out is put back, whatever the
        // versions say: the update becomes a recovery.
        if (!inputs.force_patch && needs_repair(test_folder(inputs))) {
            begin_recovery();
            inputs.force_patch = true;
        }
        if (!inputs.force_patch) set_local_version(folder_installed_version(inputs.game_dir, inputs.platform));

        // The version to install. Every transfer stops once the run is cancelled.
        bool up_to_date = false;
        if (inputs.offline) {
            // The player's archive says which: no list is asked for.
            try {
                check_offline_version(inputs.offline->version);
            } catch (...) {
                std::lock_guard lock(mutex_);
                archive_failed_ = true;
                throw;
            }
            set_latest_version(inputs.offline->version);
        } else if (inputs.force_patch) {
            try {
                set_latest_version(fetch_latest(inputs));
            } catch (const UpdateCancelled&) {
                throw;
            } catch (...) {
                // The recovery goes on with the version it has.
            }
            const std::string latest = latest_version();
            // Never older than the installed version: a list that lags
            // behind puts back what was there.
            if (latest.empty() || latest == "0" || is_newer(local_version(), latest))
                set_latest_version(local_version());
        } else {
            const std::string latest = latest_version();
            if (latest.empty() || !is_newer(latest, local_version())) {
                set_latest_version(fetch_latest(inputs));
            }
            if (!is_newer(latest_version(), local_version())) up_to_date = true;
        }
        if (up_to_date) {
            result = RunResult::UpToDate;
        } else {
            post(event::Installing{local_version(), latest_version()});
            install_version(inputs, staging, latest_version());
            result = RunResult::Updated;
        }
    } catch (const UpdateCancelled&) {
        result = RunResult::Cancelled;
    } catch (const std::exception& error) {
        if (dynamic_cast<const PatchRefused*>(&error)) {
            std::lock_guard lock(mutex_);
            outcome_.lasting_failure = true;
        }
        report(UPDATE_FAILED_HEADING, error);
    } catch (...) {
        report(UPDATE_FAILED_HEADING, Error("Неизвестная ошибка"));
    }
    // Whatever happened, the staging folder goes.
    if (!staging.empty()) remove_tree(staging);
    stage(Stage::Done);
    finish(result);
}

namespace {

// What the patched data files will take: as much as the game's own.
std::uint64_t patched_outputs_size(const RunInputs& inputs) {
    std::uint64_t outputs = 0;
    for (const auto& [name, target] : existing_targets(inputs.game_dir, inputs.platform)) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(target, error);
        if (!error) outputs += size;
    }
    return outputs;
}

fs::path patcher_folder(const RunInputs& inputs) {
    return agent_dir(inputs.game_dir) / "bin" / platform_id(inputs.platform);
}

void keep_member(const fs::path& arrived, const std::string& name, const fs::path& file) noexcept {
    try {
        const fs::path copy = arrived / path_from_utf8(name);
        std::error_code error;
        fs::create_directories(copy.parent_path(), error);
        if (!error) copy_file_atomically(file, copy);
    } catch (...) {
        // Fetched again next time.
    }
}

// Copies a kept member into the release folder when it is a plain file
// holding exactly the indexed bytes.
bool take_kept_member(const fs::path& arrived, const fs::path& extracted, const std::string& name,
                      const std::string& sha256) noexcept {
    try {
        const fs::path copy = arrived / path_from_utf8(name);
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(copy, error)) || file_sha256(copy) != sha256) return false;
        const fs::path target = extracted / path_from_utf8(name);
        fs::create_directories(target.parent_path(), error);
        if (error) return false;
        copy_file_atomically(copy, target);
        return file_sha256(target) == sha256;
    } catch (...) {
        return false;
    }
}

// Which description each target's translation now comes from: the built
// ones from this release's, the kept ones as they were; a target the game
// no longer has is forgotten. A record that cannot be written costs only a
// fetch next time.
void record_sources(const RunInputs& inputs, const fs::path& release, const std::vector<BuildResult>& results,
                    const std::vector<std::string>& keep) noexcept {
    try {
        const PlatformTargets table = platform_targets(inputs.game_dir, inputs.platform);
        const SourcesRecord before = read_sources_record(inputs.game_dir);
        SourcesRecord record;
        for (const PatchTarget& row : table.targets) {
            const bool built = std::any_of(results.begin(), results.end(),
                                           [&](const BuildResult& result) { return result.target == row.target; });
            if (built) {
                const std::string translated = recorded_translation(inputs.game_dir, row.name, row.target);
                if (translated.empty()) continue;
                record.push_back({row.name, file_sha256_hex(release / row.name / table.patch_filename), translated});
            } else if (std::find(keep.begin(), keep.end(), row.name) != keep.end()) {
                for (const TranslatedSource& entry : before)
                    if (entry.name == row.name) record.push_back(entry);
            }
        }
        write_sources_record(inputs.game_dir, record);
    } catch (...) {
        std::error_code ignored;
        fs::remove(sources_record_path(inputs.game_dir), ignored);
    }
}

}  // namespace

void UpdateRun::install_version(const RunInputs& inputs, const fs::path& staging, const std::string& version) {
    // By member when the release's index allows, else the whole archive (a
    // file the player chose is always read whole).
    stage(Stage::Download);
    // The kept folder holds, between runs, the archive or the members that
    // arrived and were checked (an elevated run's lies in its staging folder).
    const KeptDownloadClaim kept = claim_kept_download(staging, inputs.elevated);
    const fs::path patcher = patcher_folder(inputs) / patcher_file_name(inputs.platform);
    // An elevated run executes the patcher only as the translation was
    // installed with it, held so that nobody changes it until it has run
    // (by member, patchers start while the download goes on).
    std::unique_ptr<PinnedFile> pinned_patcher;
    if (inputs.elevated) pinned_patcher = pin_recorded_patcher(inputs.game_dir, patcher);
    std::vector<std::string> keep;
    std::vector<BuildResult> results;
    std::optional<fs::path> release;
    if (!inputs.offline) release = fetch_by_member(inputs, staging, kept.folder, version, keep, results);
    if (!release) {
        std::string signature;
        const fs::path archive = download_archive(inputs, staging, kept.folder, version, signature);
        release = unpack_archive(inputs, staging, archive, version, signature);
        results = build_outputs(inputs, staging, *release, keep);
    }
    install_outputs(inputs, *release, results, keep);
    pinned_patcher.reset();
    record_sources(inputs, *release, results, keep);
    record_install(inputs, version, patcher, kept.folder);
}

// With a signed index, only the members this folder lacks, fetched by range
// and checked against the index, unpacked into the staging folder; `keep`
// names the targets left as they are. Each target's patcher starts as soon
// as its description has arrived and passed its check, while the rest
// downloads; `results` are the patched files. Nothing (the whole archive
// then) when anything on the way is unexpected. Gives the release folder.
std::optional<fs::path> UpdateRun::fetch_by_member(const RunInputs& inputs, const fs::path& staging,
                                                   const fs::path& kept, const std::string& version,
                                                   std::vector<std::string>& keep, std::vector<BuildResult>& results) {
    const std::atomic<bool>* cancel = cancel_token();
    const fs::path extracted = staging / "extracted";
    const fs::path parts = staging / "parts";
    std::optional<ReleaseIndex> index;
    try {
        index = fetch_release_index(version_url(version, RELEASE_INDEX_NAME, inputs.base_url),
                                    release_index_context(version), REQUEST_TIMEOUT, cancel);
        MemberPlan plan = plan_members(*index, inputs.game_dir, inputs.platform);
        // Members an earlier run fetched and checked are taken from the kept
        // folder when their bytes are still the index's.
        const fs::path arrived = kept / KEPT_MEMBERS_NAME;
        std::vector<std::string> wanted, taken;
        for (const std::string& name : plan.members) {
            if (name.back() != '/' && take_kept_member(arrived, extracted, name, index->find(name)->sha256)) {
                taken.push_back(name);
                continue;
            }
            wanted.push_back(name);
        }
        std::uint64_t fetched = 0, unpacked = 0;
        for (const IndexRange& range : member_ranges(*index, wanted)) fetched += range.size();
        for (const std::string& name : plan.members) unpacked += index->find(name)->size;
        const std::uint64_t outputs = patched_outputs_size(inputs);
        require_free_space({{staging, fetched}, {staging, unpacked}, {staging, outputs}, {inputs.game_dir, outputs}});
        post(event::ReleaseInfo{fetched, index->notes});

        const fs::path release = extracted / path_from_utf8(plan.root);
        fs::create_directories(release);
        const fs::path output_dir = staging / "outputs";
        fs::create_directories(output_dir);
        PatchBuild build(inputs.game_dir, release, patcher_folder(inputs), output_dir, inputs.platform, 0, plan.keep);
        // A member that is a target's description, checked against the index, starts its patcher.
        auto member_checked = [&](const std::string& name) {
            const std::string suffix = "/" + build.patch_filename();
            if (name.size() <= plan.root.size() + suffix.size() || name.compare(0, plan.root.size(), plan.root) != 0 ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                return;
            const std::string target = name.substr(plan.root.size(), name.size() - plan.root.size() - suffix.size());
            if (target.find('/') == std::string::npos) build.start(target);
        };

        // The build works on a thread of its own. It ends on the run's cancel
        // or a failed target, and then stops the download; a download that
        // fails stops the build. Its progress shows once the download is over.
        std::atomic<bool> build_ended{false};
        std::atomic<bool> download_over{false};
        std::exception_ptr build_error;
        std::vector<BuildResult> built;
        std::thread builder([&] {
            try {
                built = build.run(
                    [&](std::size_t done, const std::string& text) {
                        if (download_over.load()) post(event::Progress{progress_scale::build(done), text});
                    },
                    cancel);
            } catch (...) {
                build_error = std::current_exception();
            }
            build_ended = true;
        });
        std::exception_ptr fetch_error;
        bool build_ended_before = false;  // when the download failed
        try {
            for (const std::string& name : taken) member_checked(name);
            TransferMeter meter;
            const auto started = std::chrono::steady_clock::now();
            auto seconds = [started] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            };
            meter.restart(0, seconds());
            fetch_members(
                version_url(version, "patch.zip", inputs.base_url), *index, wanted, parts, extracted,
                [&](std::uint64_t downloaded, std::uint64_t total) {
                    // The download stops at the build's end; the run's cancel
                    // is looked at also here, with each block, at once.
                    if (cancelled()) throw UpdateCancelled();
                    std::optional<int> value;
                    if (total != 0) value = progress_scale::download(downloaded, total);
                    post(event::Progress{value, "Скачивание патча перевода..."});
                    post(event::Transfer{meter.text(downloaded, total, seconds())});
                },
                DOWNLOAD_TIMEOUT, &build_ended,
                [&](const std::string& name, const fs::path& file) {
                    keep_member(arrived, name, file);
                    member_checked(name);
                });
            post(event::Transfer{});
            remove_tree(parts);
            build.finish();
            stage(Stage::Extract);
            stage(Stage::Verified);
            post(event::Progress{progress_scale::unpack(1, 1), "Распаковка патча..."});
            stage(Stage::Build);
            post(event::Progress{progress_scale::build(0), "Подготовка файлов игры к переводу..."});
            download_over = true;
        } catch (...) {
            fetch_error = std::current_exception();
            build_ended_before = build_ended.load();
            build.stop();
        }
        builder.join();
        // The side that failed first says why: a download stopped because
        // the build had ended gives the build's reason.
        if (build_error && (!fetch_error || build_ended_before)) std::rethrow_exception(build_error);
        if (fetch_error) std::rethrow_exception(fetch_error);
        if (build_error) std::rethrow_exception(build_error);
        keep = std::move(plan.keep);
        results = std::move(built);
        return release;
    } catch (const IndexFallback&) {
        post(event::Transfer{});
        remove_tree(parts);
        remove_tree(extracted);
        // The whole archive after all; the notes still hold.
        if (index) post(event::ReleaseInfo{index->archive_size, index->notes});
        return std::nullopt;
    }
}

// The signed archive, kept outside the staging folder until it is installed,
// so that a later run continues or reuses it. An elevated run trusts nothing
// the user's account can write: its archive stays inside its own staging
// folder and goes with it, as does the archive of a run while another update
// holds the kept one.
fs::path UpdateRun::download_archive(const RunInputs& inputs, const fs::path& staging, const fs::path& kept,
                                     const std::string& version, std::string& signature) {
    TransferMeter meter;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    DownloadHooks hooks;
    hooks.on_start = [&](const DownloadResume& where) {
        // Before the body is written: the archive, its unpacked tree (taken
        // as large as the archive until its directory can be read) and the
        // patched outputs must fit.
        if (where.total != 0) {
            const std::uint64_t outputs = patched_outputs_size(inputs);
            require_free_space({{kept, where.total - where.offset},
                                {staging, where.total},
                                {staging, outputs},
                                {inputs.game_dir, outputs}});
        }
        meter.restart(where.offset, seconds());
    };
    hooks.on_retry = [this](int next, int attempts, double pause, const RetryReason& reason) {
        post(event::Transfer{retry_text(next, attempts, reason, pause)});
    };
    fs::path archive;
    auto archive_failed = [this] {
        std::lock_guard lock(mutex_);
        archive_failed_ = true;
    };
    if (inputs.offline) {
        // Read once, through one handle, into this run's own staging folder
        // (for an elevated run inside the game folder, where the user cannot
        // write): what is verified and unpacked below is that copy alone.
        archive = staging / KEPT_ARCHIVE_NAME;
        try {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(inputs.offline->archive, error);
            if (!error)
                require_free_space({{staging, size},
                                    {staging, size},
                                    {staging, patched_outputs_size(inputs)},
                                    {inputs.game_dir, patched_outputs_size(inputs)}});
            signature = copy_offline_archive(
                *inputs.offline, archive,
                [&](std::uint64_t copied, std::uint64_t total) {
                    std::optional<int> value;
                    if (total != 0) value = progress_scale::download(copied, total);
                    post(event::Progress{value, "Чтение архива перевода..."});
                },
                cancel_token());
        } catch (const UpdateCancelled&) {
            throw;
        } catch (...) {
            archive_failed();
            throw;
        }
    } else {
        try {
            // The main server first, then each mirror the list names; whatever one
            // gives is verified as the main server's would be.
            fetch_release_file(
                release_servers(inputs), version, "patch.zip",
                [&](const std::string& url) {
                    archive = update_protocol::download_kept(
                        url, kept, version + "/patch.zip",
                        [&](std::uint64_t downloaded, std::uint64_t total) {
                            std::optional<int> value;
                            if (total != 0) value = progress_scale::download(downloaded, total);
                            post(event::Progress{value, "Скачивание патча перевода..."});
                            post(event::Transfer{meter.text(downloaded, total, seconds())});
                        },
                        DOWNLOAD_TIMEOUT, cancel_token(), hooks, &signature);
                },
                [&](const std::exception& failure, const std::string& next_server) {
                    const std::string text =
                        "Сервер не отдал архив (" + error_text(failure) + "), скачиваем с зеркала " + next_server;
                    log_failure(inputs.game_dir, text);
                    post(event::Transfer{text});
                });
        } catch (const UpdateCancelled&) {
            throw;
        } catch (...) {
            archive_failed();
            throw;
        }
    }
    post(event::Transfer{});
    return archive;
}

// Unpacked through the one handle the signature check read, never the
// archive's path again: the digest taken while the bytes arrived says nothing
// of what lies at that path by now. Gives the release folder.
fs::path UpdateRun::unpack_archive(const RunInputs& inputs, const fs::path& staging, const fs::path& archive,
                                   const std::string& version, const std::string& signature) {
    stage(Stage::Extract);
    std::optional<VerifiedArchive> held;
    try {
        held.emplace(archive, version + "/patch.zip", signature);
    } catch (const SignatureError&) {
        if (!inputs.offline) throw;
        {
            std::lock_guard lock(mutex_);
            archive_failed_ = true;
        }
        // Forged, cut short or of another version: the player's file is not
        // what it claims to be.
        throw offline_archive_rejected(*inputs.offline);
    }
    stage(Stage::Verified);
    const fs::path extracted = staging / "extracted";
    safe_extract(
        held, archive, extracted,
        [this](std::size_t index, std::size_t total) {
            post(event::Progress{progress_scale::unpack(index, total), "Распаковка патча..."});
        },
        cancel_token(),
        [&](std::uint64_t unpacked) {
            // The archive's directory gives the unpacked tree's real size.
            const std::uint64_t outputs = patched_outputs_size(inputs);
            require_free_space({{extracted, unpacked}, {extracted, outputs}, {inputs.game_dir, outputs}});
        });
    // Unpacked: the archive is let go, so that it can be removed once installed.
    held.reset();
    return patch_root(extracted);
}

// The patched data files, in the staging folder.
std::vector<BuildResult> UpdateRun::build_outputs(const RunInputs& inputs, const fs::path& staging,
                                                  const fs::path& release, const std::vector<std::string>& keep) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stage(Stage::Build);
    const fs::path outputs = staging / "outputs";
    fs::create_directories(outputs);
    return build_patched_files(
        inputs.game_dir, release, patcher_folder(inputs), outputs,
        [this](std::size_t done, const std::string& text) {
            post(event::Progress{progress_scale::build(done), text});
        },
        cancel_token(), inputs.platform, 0, keep);
}

// From the install's cancel test on, the process waits for this run before
// it ends: until here a cancel stops the run, from here on it lets the
// install end.
void UpdateRun::install_outputs(const RunInputs& inputs, const fs::path& release,
                                const std::vector<BuildResult>& results, const std::vector<std::string>& keep) {
    post(event::Progress{progress_scale::INSTALL, "Установка новых файлов перевода..."});
    if (cancelled()) throw UpdateCancelled();
    commit_started();
    stage(Stage::Install);
    install_patched_files(results, release, inputs.game_dir, cancel_token(), inputs.platform, keep);
}

// What the install leaves for the runs to come: the patcher it ran with (for
// elevated runs), the folder's own version and the keys the game reads, and
// after a recovery the agent's state.
void UpdateRun::record_install(const RunInputs& inputs, const std::string& version, const fs::path& patcher,
                               const fs::path& kept) {
    if (!inputs.elevated) {
        try {
            pin_patcher_after_install(inputs.game_dir, patcher, inputs.platform);
        } catch (...) {
            // An elevated run then refuses to run the patcher; nothing else depends on it.
        }
    }
    stage(Stage::Settings);
    record_installed_version(inputs.game_dir, version, inputs.platform);
    remove_kept_download(kept);
    if (inputs.force_patch) {
        stage(Stage::Recovery);
        restore_windows_update_client(inputs.game_dir, inputs.platform);
        write_agent_state(inputs.game_dir, version, compute_target_hashes(inputs.game_dir, inputs.platform),
                          inputs.platform);
        agent_log(inputs.game_dir, "Перевод восстановлен", inputs.platform);
    }
    set_local_version(version);
}

}  // namespace lumvale
