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

// Starts `executable` (empty: the running executable) elevated with
// elevated_parameters, in the game folder, through the command runner.
// Never fails: a start that cannot be made is Failed.
ElevatedStart restart_elevated(const std::string& role_option, const std::filesystem::path& game_dir,
                               Platform platform = host_platform(),
                               const std::filesystem::path& executable = {}) noexcept;

// On Windows without administrator rights: whether the game folder refuses
// writing, so the recovery cannot do its work without elevation. Never fails.
bool recovery_needs_elevation(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

}  // namespace lumvale
