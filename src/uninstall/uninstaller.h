// The uninstaller role: elevation on Windows, the confirmation, the uninstall
// steps (steps.h), the report, and the deletion of the program itself. Free
// of Qt: the boxes are the caller's (ui/uninstall_boxes.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/elevation.h"
#include "agent/install.h"
#include "platform/platform.h"

namespace lumvale {

struct UninstallHooks {
    // Asked before anything is touched; nothing is done unless it says yes
    // (an empty one never does).
    std::function<bool()> confirm;
    // Shown once the steps have run, with their entries.
    std::function<void(const std::vector<std::string>&)> report;
    Pause pause = sleep_pause;         // the waits of the uninstall steps
    std::filesystem::path executable;  // empty: the running executable (elevated, then deleted)
};

// Parameters of the elevated restart: --uninstall --install-dir "<game folder>"
// and this user's settings file and agent home (--ini-path, --agent-home),
// quoted by the Windows rules so that they arrive unchanged.
std::string elevated_uninstall_parameters(const std::filesystem::path& game_dir, Platform platform = host_platform());

// --uninstall and the own-name uninstaller. Always 0, but for an elevated
// twin that ran the uninstall: UNINSTALL_TWIN_RAN, for the user's run that
// started it and waits for it (it then resets the user's settings). A twin
// is run only in a game folder twin_may_work_in allows (the caller asks).
int run_uninstaller(const std::filesystem::path& game_dir, RunAs run_as, const UninstallHooks& hooks,
                    Platform platform = host_platform());

}  // namespace lumvale
