#include "app/recovery.h"

#include <optional>
#include <string>

#include "agent/agent_files.h"
#include "agent/translation_state.h"
#include "patching/patch.h"
#include "platform/desktop.h"
#include "platform/no_follow.h"
#include "settings/settings.h"
#include "ui/updater_window.h"

namespace fs = std::filesystem;

namespace lumvale {

RecoveryEnd recovery_end(const RunOutcome& outcome) {
    if (outcome.result == RunResult::Updated) return RecoveryEnd::Succeeded;
    if (outcome.recovery && outcome.result == RunResult::Failed)
        return outcome.lasting_failure ? RecoveryEnd::Refused : RecoveryEnd::Failed;
    return RecoveryEnd::Declined;
}

std::optional<OfflineArchive> offline_archive_of(const Options& options) {
    if (options.offline_archive.empty()) return std::nullopt;
    return OfflineArchive{path_from_utf8(options.offline_archive), options.offline_version};
}

ReleaseSource release_source(const Options& options) {
    return ReleaseSource{options.versions_url, options.base_url, offline_archive_of(options)};
}

int run_elevated_recovery(const fs::path& game_dir, const std::optional<OfflineArchive>& offline) {
    const ElevatedRun twin = run_elevated_twin(recovery_role_option(offline), game_dir);
    // A refused prompt is a declined recovery; a prompt that could not
    // be shown at all (or no program in the game folder) is a failed one.
    // The game folder is closed to this process: its note goes to the
    // user's agent home (the twin notes its own end in the game folder).
    const RecoveryEnd end = twin.start == ElevatedStart::Refused  ? RecoveryEnd::Declined
                            : twin.start == ElevatedStart::Failed ? RecoveryEnd::Failed
                                                                  : RecoveryEnd::Succeeded;
    note_recovery_outcome(game_dir, end, host_platform(), std::nullopt, HoldPlace::AgentHome);
    // The versions the twin installed and saw, for this user's settings.
    if (twin.start == ElevatedStart::Started && twin.exit_code &&
        (*twin.exit_code == 0 || *twin.exit_code == RELAUNCH_EXIT_CODE)) {
        take_back_settings(game_dir);
        // The folder's own version, which the twin recorded in the game folder.
        refresh_folder_version_entry(game_dir);
    }
    if (twin.exit_code == RELAUNCH_EXIT_CODE) {
        try {
            launch_game(game_dir);
        } catch (const std::exception& error) {
            agent_log(game_dir, std::string("Не удалось запустить игру: ") + error.what());
        }
    }
    return 0;
}

int run_recovery_role(const Options& options, const fs::path& game_dir, RunAs run_as,
                      const std::function<void()>& close_guard) {
    if (recovery_needs_elevation(game_dir)) {
        // The elevated twin takes the guard itself; this process, with the
        // user's rights, waits for it and starts the game when asked to.
        close_guard();
        return run_elevated_recovery(game_dir, offline_archive_of(options));
    }
    // The elevated twin (told the user's files) hands the game's start back.
    const bool twin = run_as == RunAs::ElevatedTwin;
    if (twin) {
        change_without_links();
        hand_back_settings(game_dir, {});  // nothing left from an earlier twin
    }
    UpdaterWindow updater(release_source(options), game_dir, twin ? WindowMode::ElevatedTwin : WindowMode::Player);
    const int code = updater.run_recovery();
    if (twin) hand_back_settings(game_dir, held_settings_writes());
    const RunOutcome outcome = updater.outcome();
    note_recovery_outcome(game_dir, recovery_end(outcome));
    return outcome.start_game ? RELAUNCH_EXIT_CODE : code;
}

int run_window_role(const Options& options, const fs::path& game_dir, bool wrapper_mode, bool start_at_once,
                    const std::function<void()>& close_guard) {
    UpdaterWindow updater(release_source(options), game_dir, wrapper_mode ? WindowMode::Wrapper : WindowMode::Player);
    const int code = updater.run(start_at_once ? WindowStart::Update : WindowStart::Check);
    const RunOutcome outcome = updater.outcome();
    if (outcome.elevated_repair) {
        // The player asked for the repair, which needs administrator rights;
        // an archive on disk the window was given goes to the twin.
        close_guard();
        return run_elevated_recovery(game_dir, updater.update_run()->inputs().offline);
    }
    // The player's own install or repair: a success lifts what a declined
    // or failed recovery held, a failed repair counts as a failed recovery.
    if (outcome.result == RunResult::Updated || (outcome.recovery && outcome.result == RunResult::Failed))
        note_recovery_outcome(game_dir, recovery_end(outcome));
    return outcome.start_game ? RELAUNCH_EXIT_CODE : code;
}

}  // namespace lumvale
