// The roles that show the updater window, and what their ends decide: the
// recovery (as the user, or as the elevated twin the user's run starts when
// the game folder refuses it), the player's own install or repair, and the
// note of how a recovery ended, for the watch agent.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "agent/elevation.h"
#include "agent/recovery_hold.h"
#include "app/options.h"
#include "engine/update_run.h"
#include "ui/updater_window.h"

namespace lumvale {

// The updater window's answer to its caller: start the game (wrapper mode,
// and an elevated recovery handing the start back).
inline constexpr int RELAUNCH_EXIT_CODE = 10;

// How a recovery window ended: closed before the recovery began or
// cancelled in it is a decline; a failure shown after it began failed,
// lastingly when the release does not fit the game's files.
RecoveryEnd recovery_end(const RunOutcome& outcome);

// The recovery in an elevated twin, this process (with the user's rights)
// waiting for it, taking back what it hands back and starting the game when
// asked to. `offline`: the archive on disk the twin is to install. Always 0.
int run_elevated_recovery(const std::filesystem::path& game_dir,
                          const std::optional<OfflineArchive>& offline = std::nullopt);

// The archive on disk the command line names (--offline-archive), if any.
std::optional<OfflineArchive> offline_archive_of(const Options& options);

// What the window reads of the command line: the two addresses and the
// archive on disk.
ReleaseSource release_source(const Options& options);

// --recover, once the game folder has been found fit for `run_as`. A user's
// run that the folder refuses closes the guard (`close_guard`) and hands
// over to the elevated twin. RELAUNCH_EXIT_CODE when the game is to be
// started by the caller.
int run_recovery_role(const Options& options, const std::filesystem::path& game_dir, RunAs run_as,
                      const std::function<void()>& close_guard);

// The updater window of the player's own install or repair; RELAUNCH_EXIT_CODE
// when the game is to be started by the caller, else the window's result.
int run_window_role(const Options& options, const std::filesystem::path& game_dir, bool wrapper_mode,
                    bool start_at_once, const std::function<void()>& close_guard);

}  // namespace lumvale
