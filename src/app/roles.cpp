// The roles of this build: one marked line per role, each handing over to the
// subsystem that owns it (linked in src/app/CMakeLists.txt).
#include "agent/elevation.h"
#include "agent/agent_files.h"
#include "agent/install.h"
#include "agent/translation_state.h"
#include "agent/recovery_hold.h"
#include "agent/watch.h"
#include "engine/staging.h"
#include "app/app.h"
#include "app/wrapper.h"
#include "platform/desktop.h"
#include "platform/interactive.h"
#include "platform/no_follow.h"
#include "platform/utf8.h"
#include "patching/patch.h"
#include "release/signatures.h"
#include "release/version_check.h"
#include "settings/settings.h"
#include "ui/updater_window.h"
#include "uninstall/uninstaller.h"

#include <optional>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// What killed runs left (their staging folders) goes when any role that
// may delete there starts; an elevated process leaves the user's
// temporary folder alone.
void clear_leftovers(const fs::path& game_dir) noexcept {
    bool elevated = true;
    try {
        elevated = is_user_admin();
    } catch (...) {
    }
    remove_stale_leftovers(game_dir, elevated);
}

// The updater window's answer to its caller: start the game (wrapper mode,
// and an elevated recovery handing the start back).
constexpr int RELAUNCH_EXIT_CODE = 10;
constexpr unsigned TWIN_REFUSED_STYLE = 0x30;  // MB_ICONWARNING, a single OK button

// An elevated twin works only in a game folder closed to everyone but the
// system's own accounts: told of any other, it refuses before anything there
// is touched (the leftovers included).
bool twin_refuses(const Options& options, const fs::path& game_dir, const char* title) {
    if (options.agent_home.empty() || !is_user_admin() || twin_may_work_in(game_dir)) return false;
    show_message_box(TWIN_REFUSED_FOLDER + path_to_utf8(game_dir), title, TWIN_REFUSED_STYLE);
    return true;
}

// How a recovery window ended, for the watch agent: closed before the
// recovery began or cancelled in it is a decline; a failure shown after it
// began failed, lastingly when the release does not fit the game's files.
RecoveryEnd recovery_end(const RunOutcome& outcome) {
    if (outcome.result == RunResult::Updated) return RecoveryEnd::Succeeded;
    if (outcome.recovery && outcome.result == RunResult::Failed)
        return outcome.lasting_failure ? RecoveryEnd::Refused : RecoveryEnd::Failed;
    return RecoveryEnd::Declined;
}

// The recovery in an elevated twin, this process (with the user's rights)
// waiting for it and starting the game when asked to.
int run_elevated_recovery(const fs::path& game_dir) {
    const ElevatedRun twin = run_elevated_twin("--recover", game_dir);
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
        (*twin.exit_code == 0 || *twin.exit_code == RELAUNCH_EXIT_CODE))
    {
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

class SystemRoles : public Roles {
public:
    // ROLE selftest (release signatures):
    bool selftest() override { return update_protocol::selftest(); }
    // ROLE uninstaller (uninstall):
    int uninstaller(const Options& options, const fs::path& game_dir) override {
        if (twin_refuses(options, game_dir, UNINSTALL_TITLE)) return 0;
        clear_leftovers(game_dir);
        return run_uninstaller(options, game_dir);
    }
    // ROLE watch agent (agent):
    int watch(const Options& options, const fs::path& game_dir) override {
        // The task starts us in the game folder; holding it as our working
        // folder for the whole session would keep Windows from moving or
        // removing it.
        leave_working_folder();
        clear_leftovers(game_dir);
        return run_watch(options, game_dir);
    }
    // ROLE install agent (agent task):
    int install_agent(const fs::path& game_dir) override {
        std::string failure;
        const int code = install_agent_task(game_dir, host_platform(), sleep_pause, &failure);
        if (code != 0) report_service_failure(game_dir, "--install-agent", failure.empty() ? "служба не установлена" : failure);
        return code;
    }
    // ROLE remove agent (agent task):
    int remove_agent(const fs::path& game_dir) override {
        const int code = remove_agent_task(game_dir);
        if (code != 0) {
            report_service_failure(game_dir, "--remove-agent",
                                   host_platform() == Platform::Windows
                                       ? "задача службы для этой папки игры не найдена или не удалена "
                                         "(schtasks /Delete не удалась)"
                                       : "служба работает только на Windows: удалять нечего");
        }
        return code;
    }
    // ROLE check service (version check):
    void check(const std::string& versions_url) override { check_latest(versions_url); }
    // ROLE launcher wrapper (app/wrapper):
    int game_wrapper(const Options& options, const fs::path& game_dir) override {
        clear_leftovers(game_dir);
        return run_game_wrapper(options, game_dir);
    }
    // ROLE recovery wizard (updater window):
    int recovery(const Options& options, const fs::path& game_dir) override {
        if (twin_refuses(options, game_dir, APP_TITLE)) return 1;
        clear_leftovers(game_dir);
        if (recovery_needs_elevation(game_dir)) {
            // The elevated twin takes the guard itself; this process, with the
            // user's rights, waits for it and starts the game when asked to.
            close_guard();
            return run_elevated_recovery(game_dir);
        }
        // The elevated twin (told the user's files) hands the game's start back.
        const bool twin = !options.agent_home.empty() && is_user_admin();
        if (twin) {
            change_without_links();
            hand_back_settings(game_dir, {});  // nothing left from an earlier twin
        }
        UpdaterWindow updater(options, game_dir, false, twin);
        const int code = updater.run_recovery();
        if (twin) hand_back_settings(game_dir, held_settings_writes());
        const RunOutcome outcome = updater.outcome();
        note_recovery_outcome(game_dir, recovery_end(outcome));
        return outcome.start_game ? RELAUNCH_EXIT_CODE : code;
    }
    // ROLE updater window (updater window):
    int window(const Options& options, const fs::path& game_dir, bool wrapper_mode, bool start_at_once) override {
        clear_leftovers(game_dir);
        UpdaterWindow updater(options, game_dir, wrapper_mode);
        const int code = updater.run(start_at_once);
        const RunOutcome outcome = updater.outcome();
        if (outcome.elevated_repair) {
            // The player asked for the repair, which needs administrator rights.
            close_guard();
            return run_elevated_recovery(game_dir);
        }
        // The player's own install or repair: a success lifts what a declined
        // or failed recovery held, a failed repair counts as a failed recovery.
        if (outcome.result == RunResult::Updated || (outcome.recovery && outcome.result == RunResult::Failed))
            note_recovery_outcome(game_dir, recovery_end(outcome));
        return outcome.start_game ? RELAUNCH_EXIT_CODE : code;
    }

    bool consume_request() override { return consume_patch_request(); }

    void set_app_user_model_id() override { lumvale::set_app_user_model_id(APP_USER_MODEL_ID); }

    bool take_guard() override {
        guard_.emplace();
        return guard_->already_running;
    }

    void close_guard() override {
        if (guard_) guard_->close();
    }

    void show_running_instance() override { bring_window_to_front(APP_TITLE); }

private:
    std::optional<SingleInstance> guard_;
};

}  // namespace

Roles& system_roles() {
    static SystemRoles roles;
    return roles;
}

}  // namespace lumvale
