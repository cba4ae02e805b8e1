// The game's files per platform: patch targets and backups, launchers,
// process names, and the translation marker. No third-party dependency.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumvale {

inline constexpr char AGENT_TRANSLATION_MARKER[] = "lumvale_translation_version";
// The agent folder inside the game folder (log, state, the patcher kit).
inline constexpr char AGENT_DIR_NAME[] = "lumvale_update";
// Windows: the game's launcher, where the program stands in for it, and the
// name the game's own launcher is kept under meanwhile.
inline constexpr char GAME_LAUNCHER_NAME[] = "DELTARUNE.exe";
inline constexpr char ORIGINAL_LAUNCHER_NAME[] = "deltarune_original.exe";
// The program as the game starts it to update the translation (Windows).
inline constexpr char UPDATE_CLIENT_NAME[] = "update.exe";
// The translation's own data file in the game folder root: never a file of
// the game's, so never kept as one (an older build put it there unrecorded).
inline constexpr char TRANSLATION_DATA_NAME[] = "ru_data.json";
inline constexpr char TRANSLATION_VERSION_NAME[] = "lumvale_translation_version.json";

struct PatchTarget {
    std::string name;              // ch_sel, ch1, ch3, ch4
    std::filesystem::path target;  // absolute
    std::filesystem::path backup;  // absolute
};

struct PlatformTargets {
    std::vector<PatchTarget> targets;  // table order
    std::string patch_filename;        // data.win.json / data.mac.json
    std::string output_suffix;         // .win / .ios
};

// "mac" on macOS, "win" on every other system.
std::string platform_id(Platform platform = host_platform());

PlatformTargets platform_targets(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Targets that exist, in table order (name -> path). The map keeps table order
// through its vector of pairs.
std::vector<std::pair<std::string, std::filesystem::path>> existing_targets(const std::filesystem::path& game_dir,
                                                                            Platform platform = host_platform());

bool game_present(const std::filesystem::path& game_dir, Platform platform = host_platform());

std::filesystem::path root_target(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The game's launcher and the moved launcher as the presence test looks for it.
std::filesystem::path game_launcher(const std::filesystem::path& game_dir, Platform platform = host_platform());
std::filesystem::path moved_launcher(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Whether `file` carries the translation marker; nullopt when it cannot be
// opened or read. Reads the whole file when the marker is not there.
std::optional<bool> file_holds_marker(const std::filesystem::path& file);

// As file_holds_marker, the answer kept by the file's path, size and
// modification time: a file is read again only when it changed.
std::optional<bool> file_holds_marker_cached(const std::filesystem::path& file);

// true: marker found; false: file read, no marker; nullopt: missing or unreadable.
std::optional<bool> root_is_translated(const std::filesystem::path& game_dir, Platform platform = host_platform());

std::vector<std::string> game_process_names(Platform platform = host_platform());

// The files of the translation itself in the game folder root (its data, its
// version, the update client), in the order an uninstall deletes them.
std::vector<std::string> translation_files(Platform platform = host_platform());

}  // namespace lumvale
