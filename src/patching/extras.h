// The release's extra files (the copy trees and ru_data.json) in the game
// folder. A game file that one of them replaces is kept first, in the agent
// folder, and every extra file installed is recorded beside the record of
// translated files, so that the uninstall can give the game's files back and
// remove the ones the translation added.
//
// Whether an extra file replaced a game file is told by its backup: one
// exists exactly for the files that stood there before. A file whose bytes
// match none of its recorded states is the game's (new, or changed by a game
// update since), whatever stood there before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "patching/layout.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr char EXTRA_RECORD_NAME[] = "extra_files.txt";
inline constexpr char EXTRA_BACKUP_DIR_NAME[] = "extra_backups";
// The folders the copy trees made where the game had none, one relative path
// a line: the uninstall removes each one that is empty by then.
inline constexpr char EXTRA_FOLDERS_NAME[] = "extra_folders.txt";

// One extra file of a release and where it goes, relative to the game folder
// ("chapter3_windows/lang/lang_en.json", "ru_data.json"; '/' between names).
struct ExtraFile {
    std::filesystem::path source;
    std::string relative;
    bool folder = false;  // a folder of a copy tree, made where it is missing
};

// The release's extra files (and the folders of its copy trees) for the
// platform, in a fixed order. Patch targets and their backups are never among
// them: the data files are only installed by the patch build, and a copy tree
// holding an entry at one of their paths makes this throw an Error naming it.
std::vector<ExtraFile> release_extra_files(const std::filesystem::path& release_dir,
                                           const std::filesystem::path& game_dir, Platform platform = host_platform());

// One state of an installed extra file. A file may have two while an install
// runs (the one it replaces and the one it puts there).
struct InstalledExtra {
    std::string relative;
    std::uintmax_t size = 0;
    long long mtime = 0;  // file clock ticks
    std::string sha256;
};
using ExtraRecord = std::vector<InstalledExtra>;

std::filesystem::path extra_record_path(const std::filesystem::path& game_dir);
std::filesystem::path extra_backup_dir(const std::filesystem::path& game_dir);
std::filesystem::path extra_backup_path(const std::filesystem::path& game_dir, const std::string& relative);

// The record; empty when there is none or it cannot be read. Malformed lines are skipped.
ExtraRecord read_extra_record(const std::filesystem::path& game_dir);
// Replaces the record in one step. Throws Error.
void write_extra_record(const std::filesystem::path& game_dir, const ExtraRecord& record);

std::filesystem::path extra_folders_path(const std::filesystem::path& game_dir);
// The recorded folders; empty when there is no record. Only paths inside the game folder.
std::vector<std::string> read_extra_folders(const std::filesystem::path& game_dir);

// Installs the release's extra files, each through a flushed temporary
// sibling renamed into place: a game file there is kept first (a second name
// where the volume allows, a flushed copy otherwise), and the new file is
// recorded before it replaces anything; a folder the game lacks is recorded
// before it is made. Throws Error at the first failure
// (files already installed stay, and stay recorded).
void install_extra_files(const std::filesystem::path& release_dir, const std::filesystem::path& game_dir,
                         Platform platform = host_platform());

struct ExtraRestore {
    std::vector<std::string> errors;   // "Восстановление {file}: {error}", one per file that failed
    std::vector<std::string> handled;  // relative paths settled (restored, removed or kept as the game's)
};

// The uninstall of the extra files: where a recorded file still stands, the
// game's file it replaced is renamed back into place, or the file is removed
// when it replaced nothing; a file the game has changed since stays, and so
// does a missing one stay missing (its backup, of another build, goes).
// Then each folder the install made goes when it is empty (deepest first;
// never through a link). Never throws.
ExtraRestore restore_extra_files(const std::filesystem::path& game_dir) noexcept;

}  // namespace lumvale
