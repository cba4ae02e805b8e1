// Where one game folder's translation stands, judged from the folder's own
// files: the translated files it records, the marker in the data files, the
// program in the launcher's place, and the version it records as installed.
// Two game folders of one player share one settings file, so nothing here
// takes the folder's version from the settings file except for a folder an
// older build installed without a version of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/platform.h"

namespace lumvale {

// In the agent folder: the version the last install put in this folder.
inline constexpr char FOLDER_VERSION_NAME[] = "installed_version.txt";

std::filesystem::path folder_version_path(const std::filesystem::path& game_dir);

// The folder's own recorded version; nullopt when there is no record. A
// record that holds no version reads as "0".
std::optional<std::string> read_folder_version(const std::filesystem::path& game_dir);
// Replaces the record in one step. Throws Error.
void write_folder_version(const std::filesystem::path& game_dir, const std::string& version,
                          Platform platform = host_platform());

// How one patch target stands.
enum class TargetVerdict {
    Absent,      // the game has no such file (or its size and time cannot be read)
    Ours,        // it holds the translation
    GamesOwn,    // it holds the game's own file
    Unreadable,  // it could not be read: no verdict
};

// How the marker is looked for: read afresh, or through the answers kept by
// path, size and time (file_holds_marker_cached), for a check made over and
// over.
enum class MarkerRead { Fresh, Cached };

// The one judgement of the translation's targets, in the order given: a
// target whose size and time are those of a translated file in `record` is
// ours without reading it; any other existing target is searched for the
// marker.
std::vector<TargetVerdict> judge_targets(const std::vector<PatchTarget>& targets, const InstalledRecord& record,
                                         MarkerRead read);

enum class TranslationState {
    NotInstalled,  // nothing of the translation in this folder
    Intact,        // every data file the game has holds the translation, the launcher is the program
    Gone,          // installed here, but no data file holds it any more
    Incomplete,    // some data files (or the launcher) were replaced
};

struct TranslationCheck {
    TranslationState state = TranslationState::NotInstalled;
    std::vector<std::string> replaced;  // target names that hold the game's own file, table order
    bool launcher_replaced = false;     // Windows: DELTARUNE.exe is no build of the program
};

// Whether the installed translation is still whole. A target whose size and
// time equal a recorded translated file's is ours without reading it; any
// other existing target is searched for the marker. A chapter the game does
// not have counts for nothing. On Windows, once the translation is here,
// DELTARUNE.exe must be a build of the program (any build: an older copy is
// still the translation's launcher). Never fails: a file that cannot be read
// counts as not replaced, so that only what is known to be lost is reported.
TranslationCheck check_installed_translation(const std::filesystem::path& game_dir,
                                             Platform platform = host_platform());

inline bool needs_repair(const TranslationCheck& check) {
    return check.state == TranslationState::Gone || check.state == TranslationState::Incomplete;
}

// The version installed in this folder: "0" when the translation is not
// here; the folder's record; without one (an older build's install), the
// settings file's.
std::string folder_installed_version(const std::filesystem::path& game_dir, Platform platform = host_platform());

// After an install of `version` in this folder: the folder's own record,
// then, in one rewrite of the settings file, the keys the game reads
// (lv_version, lv_latest_version) and the folder's entry beside them.
// Throws Error.
void record_installed_version(const std::filesystem::path& game_dir, const std::string& version,
                              Platform platform = host_platform());

// The folder's entry beside the game's keys, as the folder's own record has
// it (for the user's run after an elevated twin, which writes only the
// game's keys). Never fails.
void refresh_folder_version_entry(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

// Before this folder's game starts: lv_version names the folder's own
// version (the game reads it to know what it has), when the folder records
// one. Never fails.
void name_folder_version_for_game(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

// The settings once the translation leaves this folder: its entry goes;
// while another folder of the player still has the translation,
// lv_version names the oldest version installed there (its game then asks
// for the update it lacks) and lv_latest_version stays; with none left both
// are "0". lv_request_patch is "0" either way. Throws Error.
void forget_installed_version(const std::filesystem::path& game_dir, Platform platform = host_platform());

}  // namespace lumvale
