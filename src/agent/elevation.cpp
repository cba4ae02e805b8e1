#include "agent/elevation.h"

#include <optional>
#include <system_error>

#include "agent/agent_files.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "patching/layout.h"
#include "platform/cmdline.h"
#include "platform/desktop.h"
#include "platform/folder_rights.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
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

std::string recovery_role_option(const std::optional<OfflineArchive>& offline) {
    std::string option = "--recover";
    if (offline)
        option += " --offline-archive " + quote_windows_argument(path_to_utf8(offline->archive), true) +
                  " --offline-version " + quote_windows_argument(offline->version, true);
    return option;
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

namespace lumvale {

namespace {

constexpr std::size_t HANDED_BACK_LIMIT = 16 * 1024;
constexpr std::size_t VALUE_LIMIT = 256;

bool handed_back_key(const std::string& key) {
    return key == VERSION_KEY || key == LATEST_VERSION_KEY || key == REQUEST_PATCH_KEY;
}

bool one_line(const std::string& value) {
    return value.size() <= VALUE_LIMIT && value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

void hand_back_settings(const fs::path& game_dir,
                        const std::vector<std::pair<std::string, std::string>>& values) noexcept {
    try {
        std::string text;
        for (const auto& [key, value] : values)
            if (handed_back_key(key) && one_line(value)) text += key + "=" + value + "\n";
        NoFollowFile file(game_dir, {AGENT_DIR_NAME, TWIN_SETTINGS_NAME});
        file.write(text.data(), text.size());
        file.close();
    } catch (...) {
        // The user's settings then keep what they held.
    }
}

bool take_back_settings(const fs::path& game_dir) noexcept {
    try {
        const fs::path path = agent_dir(game_dir) / TWIN_SETTINGS_NAME;
        if (!entry_exists(path)) return false;
        // A regular file only, never waited on.
        PinnedFile file(path);
        std::string content(HANDED_BACK_LIMIT + 1, '\0');
        content.resize(file.read_at(0, content.data(), content.size()));
        if (content.size() > HANDED_BACK_LIMIT) return false;
        const std::string* text = &content;
        std::vector<std::pair<std::string, std::string>> values;
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos) break;  // a line cut off by a twin that ended mid-write
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            std::string key = line.substr(0, equals), value = line.substr(equals + 1);
            if (handed_back_key(key) && one_line(value)) values.emplace_back(std::move(key), std::move(value));
        }
        if (values.empty()) return false;
        write_ini_values(values);
        return true;
    } catch (...) {
        return false;
    }
}

bool twin_may_work_in(const fs::path& game_dir) noexcept {
    try {
        if (trusted_folder_check(game_dir) != FolderTrust::AdministratorsOnly) return false;
        auto closed = [](const fs::path& folder) {
            return !entry_exists(folder) || trusted_folder_check(folder) == FolderTrust::AdministratorsOnly;
        };
        if (!closed(agent_dir(game_dir))) return false;
        // The folders the twin writes the data files into, each on the way
        // down: one the user may change could take a link at any time.
        for (const PatchTarget& target : platform_targets(game_dir, Platform::Windows).targets) {
            const fs::path relative = target.target.parent_path().lexically_relative(game_dir);
            fs::path folder = game_dir;
            for (const fs::path& part : relative) {
                if (part.empty() || part == ".") continue;
                if (part == "..") return false;
                folder /= part;
                if (!closed(folder)) return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
