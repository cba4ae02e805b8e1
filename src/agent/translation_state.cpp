#include "agent/translation_state.h"

#include <fstream>
#include <system_error>

#include "agent/agent_files.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "release/versions.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

long long ticks(fs::file_time_type time) { return static_cast<long long>(time.time_since_epoch().count()); }

// Ours without reading: the size and time of a file the install recorded.
bool recorded_as_is(const InstalledRecord& record, const std::string& name, const FileStamp& stamp) {
    return recorded_as_is(record, name, stamp.size, ticks(stamp.mtime));
}

// Windows: whether the program ever took the launcher's place here (the
// game's launcher kept aside, or the update client beside it). Without that
// the game's own DELTARUNE.exe is no loss.
bool launcher_taken_over(const fs::path& game_dir, Platform platform) {
    if (entry_exists(moved_launcher(game_dir, platform))) return true;
    return is_program_build(game_dir / UPDATE_CLIENT_NAME).value_or(false);
}

}  // namespace

fs::path folder_version_path(const fs::path& game_dir) { return agent_dir(game_dir) / FOLDER_VERSION_NAME; }

std::optional<std::string> read_folder_version(const fs::path& game_dir) {
    const fs::path path = folder_version_path(game_dir);
    if (!entry_exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Only a version; anything else (a damaged record) says nothing is installed.
    if (is_valid_version(line)) return line;
    return std::string("0");
}

void write_folder_version(const fs::path& game_dir, const std::string& version, Platform platform) {
    const fs::path path = folder_version_path(game_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(system_error_text("Не удалось создать папку", path.parent_path(), ec.value()));
    write_file_atomically(path, version + line_separator(platform));
}

std::vector<TargetVerdict> judge_targets(const std::vector<PatchTarget>& targets, const InstalledRecord& record,
                                         MarkerRead read) {
    std::vector<TargetVerdict> verdicts;
    verdicts.reserve(targets.size());
    for (const PatchTarget& row : targets) {
        const std::optional<FileStamp> stamp = file_stamp(row.target);
        if (!stamp) {
            verdicts.push_back(TargetVerdict::Absent);
        } else if (recorded_as_is(record, row.name, *stamp)) {
            verdicts.push_back(TargetVerdict::Ours);
        } else {
            const std::optional<bool> marker =
                read == MarkerRead::Cached ? file_holds_marker_cached(row.target) : file_holds_marker(row.target);
            verdicts.push_back(!marker   ? TargetVerdict::Unreadable
                               : *marker ? TargetVerdict::Ours
                                         : TargetVerdict::GamesOwn);
        }
    }
    return verdicts;
}

TranslationCheck check_installed_translation(const fs::path& game_dir, Platform platform) {
    TranslationCheck check;
    const InstalledRecord record = read_translated_record(game_dir);
    const std::optional<std::string> version = read_folder_version(game_dir);
    bool installed_here = !record.empty() || (version && *version != "0");

    // A chapter the game does not have, or one that cannot be read, is
    // neither lost nor kept.
    std::size_t present = 0;
    std::size_t translated = 0;
    const std::vector<PatchTarget> targets = platform_targets(game_dir, platform).targets;
    const std::vector<TargetVerdict> verdicts = judge_targets(targets, record, MarkerRead::Fresh);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (verdicts[i] == TargetVerdict::Absent || verdicts[i] == TargetVerdict::Unreadable) continue;
        ++present;
        if (verdicts[i] == TargetVerdict::Ours) {
            ++translated;
            installed_here = true;  // an older build's install left no record, but its files tell
        } else {
            check.replaced.push_back(targets[i].name);
        }
    }
    if (!installed_here) {
        check.replaced.clear();
        return check;  // NotInstalled
    }

    if (platform == Platform::Windows && launcher_taken_over(game_dir, platform)) {
        const fs::path launcher = game_launcher(game_dir, platform);
        check.launcher_replaced = !entry_exists(launcher) || !is_program_build(launcher).value_or(true);
    }

    if (present > 0 && translated == 0) check.state = TranslationState::Gone;
    else if (!check.replaced.empty() || check.launcher_replaced) check.state = TranslationState::Incomplete;
    else check.state = TranslationState::Intact;
    return check;
}

std::string folder_installed_version(const fs::path& game_dir, Platform platform) {
    try {
        if (const std::optional<std::string> recorded = read_folder_version(game_dir)) return *recorded;
        // Installed by an older build, which kept the version only in the
        // settings file: its record of translated files, or the marker in
        // the chapter-select file (the one file read here), tells.
        if (read_translated_record(game_dir).empty() &&
            !file_holds_marker(root_target(game_dir, platform)).value_or(false))
            return "0";
        return current_version(platform);
    } catch (...) {
        return "0";
    }
}

void record_installed_version(const fs::path& game_dir, const std::string& version, Platform platform) {
    write_folder_version(game_dir, version, platform);
    write_ini_values({{VERSION_KEY, version}, {LATEST_VERSION_KEY, version}}, folder_digest(game_dir), version,
                     platform);
}

void refresh_folder_version_entry(const fs::path& game_dir, Platform platform) noexcept {
    try {
        const std::optional<std::string> version = read_folder_version(game_dir);
        if (!version) return;
        write_ini_values({}, folder_digest(game_dir),
                         *version == "0" ? std::nullopt : std::optional<std::string>(*version), platform);
    } catch (...) {
    }
}

void name_folder_version_for_game(const fs::path& game_dir, Platform platform) noexcept {
    try {
        const std::optional<std::string> version = read_folder_version(game_dir);
        if (!version || *version == "0" || current_version(platform) == *version) return;
        write_ini_values({{VERSION_KEY, *version}}, platform);
    } catch (...) {
        // The game then reads what the file held.
    }
}

void forget_installed_version(const fs::path& game_dir, Platform platform) {
    const std::string self = folder_digest(game_dir);
    std::optional<std::string> oldest;
    for (const auto& [folder, version] : folder_versions(platform)) {
        if (folder == self || !is_valid_version(version) || version == "0") continue;
        if (!oldest || is_newer(*oldest, version)) oldest = version;
    }
    std::vector<std::pair<std::string, std::string>> values{{VERSION_KEY, oldest.value_or("0")}};
    if (!oldest) values.emplace_back(LATEST_VERSION_KEY, "0");
    values.emplace_back(REQUEST_PATCH_KEY, "0");
    write_ini_values(values, self, std::nullopt, platform);
}

}  // namespace lumvale
