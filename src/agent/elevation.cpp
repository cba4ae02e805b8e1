/*
 * Starts the program from the game folder again with administrator rights, either handing over to
 * it or running it and taking back a result. Both ways first check the program file, then build
 * the same command line, and turn any exception into a failure value.
 */
#include "agent/elevation.h"

#include <system_error>

#include "agent/takeover.h"
#include "agent/task.h"
#include "platform/cmdline.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// Made absolute so that the path does not depend on the working folder of the process that reads
// it.
std::string quoted_path(const fs::path& path) {
    return quote_windows_argument(path_to_utf8(absolute_path(path)), true);
}

}  // namespace

std::string elevated_parameters(const std::string& role_option, const fs::path& game_dir, Platform platform) {
    // The role option goes in unquoted, so it must already be one complete option.
    return role_option + " --install-dir " + quote_windows_argument(path_to_utf8(game_dir), true) + " --ini-path " +
           quoted_path(updater_ini_path(platform)) + " --agent-home " + quoted_path(agent_home(platform));
}

// An empty path means refusal, and both starters test for it.
fs::path elevation_source(const fs::path& game_dir) {
    const fs::path program = game_dir / UPDATE_CLIENT_NAME;
    // Never a link or junction to somewhere else.
    if (is_link(program) || !is_program_build(program).value_or(false)) return {};
    return program;
}

ElevatedStart restart_elevated(const std::string& role_option, const fs::path& game_dir, Platform platform) noexcept {
    try {
        const fs::path program = elevation_source(game_dir);
        if (program.empty()) return ElevatedStart::Failed;
        return start_elevated(program, elevated_parameters(role_option, game_dir, platform), game_dir);
    } catch (...) {
        return ElevatedStart::Failed;
    }
}

ElevatedRun run_elevated_twin(const std::string& role_option, const fs::path& game_dir, Platform platform) noexcept {
    try {
        const fs::path program = elevation_source(game_dir);
        if (program.empty()) return {};
        // An empty result stands for failure here, where restart_elevated returns Failed.
        return run_elevated(program, elevated_parameters(role_option, game_dir, platform), game_dir);
    } catch (...) {
        return {};
    }
}

bool recovery_needs_elevation(const fs::path& game_dir, Platform platform) noexcept {
    if (platform != Platform::Windows) return false;
    try {
        // The folder is probed only for a user who is not an administrator; an error counts as no
        // need.
        return !is_user_admin() && write_access_denied(game_dir);
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
