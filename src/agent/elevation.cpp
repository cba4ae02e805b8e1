#include "agent/elevation.h"

#include <system_error>

#include "agent/task.h"
#include "platform/cmdline.h"
#include "platform/desktop.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

std::string quoted_path(const fs::path& path) {
    return quote_windows_argument(path_to_utf8(absolute_path(path)), true);
}

}  // namespace

std::string elevated_parameters(const std::string& role_option, const fs::path& game_dir, Platform platform) {
    return role_option + " --install-dir " + quote_windows_argument(path_to_utf8(game_dir), true) + " --ini-path " +
           quoted_path(updater_ini_path(platform)) + " --agent-home " + quoted_path(agent_home(platform));
}

ElevatedStart restart_elevated(const std::string& role_option, const fs::path& game_dir, Platform platform,
                               const fs::path& executable) noexcept {
    try {
        const fs::path program = executable.empty() ? running_executable() : executable;
        return start_elevated(program, elevated_parameters(role_option, game_dir, platform), game_dir);
    } catch (...) {
        return ElevatedStart::Failed;
    }
}

bool recovery_needs_elevation(const fs::path& game_dir, Platform platform) noexcept {
    if (platform != Platform::Windows) return false;
    try {
        return !is_user_admin() && write_access_denied(game_dir);
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
