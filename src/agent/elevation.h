// Elevated twins on Windows: a role that needs administrator rights asks for
// them through the consent prompt, restarting the program elevated. With
// over-the-shoulder elevation the twin runs as another user, so it is told the
// invoking user's settings file and agent home explicitly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "release/offline_archive.h"

namespace lumvale {

// Who a role runs as: the user's own run, or the elevated twin a user's run
// started (told that user's settings file and agent home, and holding
// administrator rights). The entry point tells the two apart.
enum class RunAs { User, ElevatedTwin };

// "<role option> --install-dir "<game folder>" --ini-path "<settings file>"
// --agent-home "<agent home>"", each path quoted by the Windows rules; the
// settings file and the agent home are this user's, absolute.
std::string elevated_parameters(const std::string& role_option, const std::filesystem::path& game_dir,
                                Platform platform = host_platform());

// The recovery's role option for its twin: "--recover", with the archive on
// disk it is to install (the twin copies it through one handle into its own
// staging folder and verifies that copy, so no path of the user's is trusted).
std::string recovery_role_option(const std::optional<OfflineArchive>& offline);

// The program an elevated twin is started from: the game folder's update.exe,
// when it is a build of the program; empty when there is none. A twin is
// started only when the game folder refuses the user's writes, so that file,
// and every DLL Windows looks for beside it, lies where only administrators
// write. A copy in the agent home or a download folder never does: any
// program of the user's could rename it and put its own file in its place.
std::filesystem::path elevation_source(const std::filesystem::path& game_dir);

// Starts elevation_source(game_dir) elevated with elevated_parameters, in the
// game folder, through the command runner. Never fails: without a program in
// the game folder, or when the start cannot be made, nothing runs (Failed).
ElevatedStart restart_elevated(const std::string& role_option, const std::filesystem::path& game_dir,
                               Platform platform = host_platform()) noexcept;
// The same, waiting for the twin to end: its exit code comes back.
ElevatedRun run_elevated_twin(const std::string& role_option, const std::filesystem::path& game_dir,
                              Platform platform = host_platform()) noexcept;

// On Windows without administrator rights: whether the game folder refuses
// writing, so the recovery or the uninstall cannot do its work without
// elevation (the one reason either asks for it). Never fails.
bool recovery_needs_elevation(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

}  // namespace lumvale

namespace lumvale {

// What an elevated twin hands back to the user's run that started it. The
// twin writes nothing to the user's settings file (its writes are held,
// settings.h): it leaves them in the game folder's agent folder, which only
// administrators may write, and the user's run writes them to its own
// settings file once the twin has ended.
inline constexpr char TWIN_SETTINGS_NAME[] = "twin_settings.txt";

// In the twin: `values` as one "key=value" line each, never through a link
// below the game folder; an empty list clears what an earlier twin left.
// Never fails.
void hand_back_settings(const std::filesystem::path& game_dir,
                        const std::vector<std::pair<std::string, std::string>>& values) noexcept;

// In the user's run, once its twin has ended: what the twin handed back
// (only the keys a twin writes, each value one short line), written to the
// settings file. False when nothing was written. Never fails.
bool take_back_settings(const std::filesystem::path& game_dir) noexcept;

// The uninstall twin's exit code once the uninstall has run: the user's run
// then resets the settings the uninstall resets.
inline constexpr int UNINSTALL_TWIN_RAN = 3;

// Shown by a twin that refuses its game folder.
inline constexpr char TWIN_REFUSED_FOLDER[] =
    "Папка игры доступна для изменения не только администраторам, поэтому программа не будет работать в ней с "
    "правами администратора: ";

// Whether a twin may work in `game_dir` with administrator rights: nobody
// but Administrators, SYSTEM and TrustedInstaller owns the game folder or
// its agent folder (when there is one) or may change either. A twin is only
// started for a folder the user cannot write; any other folder named on its
// command line is the caller's own. Never fails.
bool twin_may_work_in(const std::filesystem::path& game_dir) noexcept;

}  // namespace lumvale
