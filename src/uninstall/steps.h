// The uninstall itself, without any window: restoring the game's own files,
// removing what the translation and the agent added, resetting the settings.
// Free of Qt; the confirmation and the report are in uninstaller.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/install.h"
#include "platform/platform.h"

namespace lumvale {

// What the uninstall steps need from outside; the defaults are the product's.
struct UninstallStepHooks {
    Pause pause = sleep_pause;  // the waits between attempts
};

inline constexpr int REMOVE_TREE_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds REMOVE_TREE_PAUSE{500};

// Whether an uninstall also removes the agent of this game folder.
enum class AgentRemoval { Keep, Remove };

// Entry when the game folder held no game as the uninstall began (a drive
// not mounted yet, a share away, the game deleted): nothing was given back.
inline constexpr char NO_GAME_IN_FOLDER[] = "Игра не найдена в папке ";
// Entry when the program's files in the agent home survive their deletion
// (on every system: nothing is left for deletion at restart, see
// remove_agent_home_forcefully).
inline constexpr char AGENT_LEFT_IN_PLACE[] = "Не удалось полностью удалить папку агента: ";
// Entry when the task list could not be read: the agent and its home stay,
// since another game folder's task may still rely on them.
inline constexpr char AGENT_KEPT_UNREAD_TASKS[] =
    "Служба автообновления оставлена: не удалось прочитать список задач, чтобы узнать, нужна ли она другим папкам "
    "игры: ";

// Entry when deltarune_original.exe holds a build of the program instead of
// the game's launcher; {launcher} is the path of DELTARUNE.exe.
std::string program_in_moved_launcher(const std::filesystem::path& launcher);

// Runs every step whatever the earlier ones did; returns one Russian entry per
// failed step, in step order (empty when everything succeeded). Never fails.
// With AgentRemoval::Remove this folder's agent task goes, and the agent with
// its home once no other folder's task is left.
// While a data file could not be given back, the agent folder keeps the
// record of translated files, so that a later run still knows it. The
// installed version is reset before any data file is touched, so that an
// uninstall cut off half way leads the next update to a repair.
std::vector<std::string> do_uninstall(const std::filesystem::path& game_dir, AgentRemoval agent,
                                      Platform platform = host_platform(), const UninstallStepHooks& hooks = {});

// What updates left in this user's temporary folder: the staging folders of
// runs that no longer run and, unless `keep_archive` (another game folder
// still relies on the agent), the kept archive. Only for a process with the
// user's own rights: an elevated one deletes nothing there. Never fails.
void remove_user_temp_leftovers(bool keep_archive) noexcept;

// For every patch target with a backup that still holds the translated file
// the backup belongs to (translated.h): the backup, the game's own file of
// this build, renamed over the target in one step (no free space needed).
// A target the game has replaced since keeps the game's file, and its stale
// backup is deleted; so is the backup of a target the game no longer has
// (nothing is put in its place, and the record forgets it). One the game
// replaces while this runs (up to the rename over it) keeps the game's file
// and its backup, with an entry (the next run deletes that backup).
// Returns the entries of the targets that failed; the others are restored
// regardless.
std::vector<std::string> restore_backups(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Puts the game's own launcher back: deltarune_original.exe renamed over
// DELTARUNE.exe when that is a build of the program (or missing); when a
// game update has put its own launcher there, that one stays and the older
// deltarune_original.exe is deleted. On macOS every "*_original" of the
// bundle's MacOS folder is renamed to its name without the suffix and made
// 0755. Throws Error at the first rename, deletion or permission change that
// fails, when DELTARUNE.exe cannot be read (nothing changed then), and when
// the program stands in DELTARUNE.exe with no moved launcher to put back.
void restore_original_executable(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Whether `file` is where the game's launcher or its moved copy lies: a
// program started from there must not delete itself.
bool is_game_launcher(const std::filesystem::path& game_dir, const std::filesystem::path& file,
                      Platform platform = host_platform());

// Deletes the program's own files from the agent home (remove_agent_home_files),
// and the folder when nothing else is in it: up to 6 attempts half a second
// apart. Nothing is marked for deletion at restart. True when none of the
// program's files is left.
bool remove_agent_home_forcefully(Platform platform = host_platform(), const UninstallStepHooks& hooks = {});

}  // namespace lumvale
