// The watch agent: every few seconds it looks whether the game runs without
// the translation or without the program in the launcher's place, stops it
// and opens the recovery wizard; it removes itself once the game is gone.
// Free of Qt: the agent runs for the whole logon session and stays small.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/install.h"
#include "app/options.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr int WATCH_MIN_INTERVAL = 3;                     // seconds
inline constexpr int WATCH_MISSING_LIMIT = 2;                    // passes without the game
inline constexpr std::chrono::milliseconds WATCH_KILL_SETTLE{500};
inline constexpr char WATCH_MUTEX_PREFIX[] = "Local\\LumvaleWatch_";

// What the loop needs from outside; tests replace the waiting and end the loop.
struct WatchHooks {
    Pause pause = sleep_pause;            // the interval and the pause after a stop
    std::function<bool()> keep_running;   // asked after every pass; empty: for ever
    std::filesystem::path executable;     // empty: the running executable (the
                                          // recovery program and the file deleted
                                          // at self-removal)
};

// The interval in seconds: `interval`, but at least 3.
int watch_interval(int interval);

// "Local\LumvaleWatch_" + folder digest.
std::string watch_mutex_name(const std::filesystem::path& game_dir);

// --watch. Returns 0 when another agent already watches this folder
// (Windows) or after the agent removed itself; otherwise loops for as long as
// hooks.keep_running allows (for ever in the product).
int run_watch(const Options& args, const std::filesystem::path& game_dir, Platform platform = host_platform(),
              const WatchHooks& hooks = {});

// One watch step: stop a game whose translation or launcher an update of the
// game has thrown out, and start the recovery. Failures pass to the caller.
void watch_once(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                const WatchHooks& hooks = {});

// Whether an interactive role holds the single-instance guard (Windows);
// always false elsewhere. Never fails.
bool updater_ui_running(Platform platform = host_platform()) noexcept;

// Whether a process with one of the game's process names runs (tasklist on
// Windows, pgrep -x elsewhere). A listing that cannot be run counts as not
// running.
bool is_game_running(Platform platform = host_platform());

// taskkill /F /IM (Windows) or pkill -x for each game process name. Exit
// statuses are ignored; a command that cannot be started throws.
void kill_game(Platform platform = host_platform());

// Starts `executable` (empty: the running executable) with --recover
// --install-dir <game folder> in the game folder, without a console window,
// and does not wait for it. Throws when it cannot be started.
void launch_recovery(const std::filesystem::path& game_dir, const std::filesystem::path& executable = {});

// Self-removal: deletes the agent's task (without ending the task's running
// instance, which is this process), the agent home, and the executable.
// Never fails.
void uninstall_agent_self(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                          const std::filesystem::path& executable = {}) noexcept;

}  // namespace lumvale
