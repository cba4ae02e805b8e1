#include "uninstall/uninstaller.h"

#include "agent/program_files.h"
#include "agent/self_delete.h"
#include "agent/translation_state.h"
#include "platform/desktop.h"
#include "platform/no_follow.h"
#include "settings/settings.h"
#include "uninstall/steps.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// What the uninstall resets in the settings file, written by the user's own
// run for its elevated twin.
void reset_settings(const fs::path& game_dir) noexcept {
    try {
        // What another game folder of the player still holds stays named.
        forget_installed_version(game_dir);
    } catch (...) {
        // Nothing shows this run's failures; the next update repairs the versions.
    }
}

}  // namespace

std::string elevated_uninstall_parameters(const fs::path& game_dir, Platform platform) {
    return elevated_parameters("--uninstall", game_dir, platform);
}

int run_uninstaller(const fs::path& game_dir, RunAs run_as, const UninstallHooks& hooks, Platform platform) {
    const bool twin = run_as == RunAs::ElevatedTwin;
    if (!twin && recovery_needs_elevation(game_dir, platform)) {
        // Only a game folder closed to the user needs administrator rights;
        // any other uninstall runs with the user's own. The elevated twin
        // starts from the program in that folder and comes back here through
        // main; a refusal or a failure to start it is not reported.
        // The twin writes nothing in the user's folders: once it has run the
        // uninstall, this process resets the user's settings and clears what
        // the updates left in the user's temporary folder.
        const ElevatedRun run = run_elevated_twin("--uninstall", game_dir, platform);
        if (run.start == ElevatedStart::Started && run.exit_code && *run.exit_code != 0) {
            reset_settings(game_dir);
            remove_user_temp_leftovers(agent_home_users(game_dir, platform).in_use());
        }
        return 0;
    }
    // The twin was started because the game folder refused the user: what
    // it must leave for deletion at restart (its own executable, the
    // launcher it replaced) lies there and nowhere else.
    if (twin) {
        allow_restart_deletes_in(game_dir);
        change_without_links();
    }

    if (!hooks.confirm || !hooks.confirm()) return 0;
    const std::vector<std::string> errors = do_uninstall(game_dir, AgentRemoval::Remove, platform, {hooks.pause});
    if (hooks.report) hooks.report(errors);
    // Started as DELTARUNE.exe, the program's file is the game's launcher
    // again by now: it must stay.
    try {
        const fs::path executable = hooks.executable.empty() ? running_executable() : hooks.executable;
        if (!is_game_launcher(game_dir, executable, platform)) {
            schedule_self_delete(platform, executable);
            remove_switch_leftovers(executable, platform);
        }
    } catch (...) {
        // Leaving the program behind is harmless.
    }
    return twin ? UNINSTALL_TWIN_RAN : 0;
}

}  // namespace lumvale
