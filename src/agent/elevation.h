// Elevated twins on Windows: a role that needs administrator rights asks for
// them through the consent prompt, restarting the program elevated. With
// over-the-shoulder elevation the twin runs as another user, so it is told the
// invoking user's settings file and agent home explicitly.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/process.h"

namespace lumvale {

// "<role option> --install-dir "<game folder>" --ini-path "<settings file>"
// --agent-home "<agent home>"", each path quoted by the Windows rules; the
// settings file and the agent home are this user's, absolute.
std::string elevated_parameters(const std::string& role_option, const std::filesystem::path& game_dir,
                                Platform platform = host_platform());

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
