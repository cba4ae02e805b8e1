// The watch agent: every few seconds it looks whether the game runs without
// the translation or without the program in the launcher's place, stops it
// and opens the recovery wizard; it removes itself once the game is gone.
// Free of Qt: the agent runs for the whole logon session and stays small.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/install.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr int WATCH_MIN_INTERVAL = 3;   // seconds
inline constexpr int WATCH_MISSING_LIMIT = 2;  // passes without the game
inline constexpr std::chrono::milliseconds WATCH_KILL_SETTLE{500};
inline constexpr std::chrono::milliseconds GAME_STOP_TIMEOUT{5000};
inline constexpr char WATCH_MUTEX_PREFIX[] = "Local\\LumvaleWatch_";

// What the loop needs from outside; tests replace the waiting and end the loop.
struct WatchHooks {
    Pause pause = sleep_pause;           // the interval and the pause after a stop
    std::function<bool()> keep_running;  // asked after every pass; empty: for ever
    std::filesystem::path executable;    // empty: the running executable (the
                                         // recovery program and the file deleted
                                         // at self-removal)
    std::function<long long()> now;      // Unix seconds; empty: the clock
    // Called after every pass; true ends the loop (the agent's file holds a
    // new build, which starts in its place). Empty: never.
    std::function<bool()> after_pass;
};

// What the agent remembers between steps.
struct WatchMemory {
    std::string logged_hold;  // the hold last logged as letting the game run
    std::set<long> spared;    // game processes let run under a hold: never stopped later
};

// The interval in seconds: `interval`, but at least 3.
int watch_interval(int interval);

// "Local\LumvaleWatch_" + folder digest.
std::string watch_mutex_name(const std::filesystem::path& game_dir);

// --watch. Returns 0 when another agent already watches this folder
// (Windows) or after the agent removed itself; otherwise loops for as long as
// hooks.keep_running allows (for ever in the product), a pass every
// watch_interval(`interval`) seconds.
int run_watch(int interval, const std::filesystem::path& game_dir, Platform platform = host_platform(),
              const WatchHooks& hooks = {});

// The game folder as one pass sees it. A folder that exists, can be listed
// and holds none of the game's files counts as missing; so does a folder that
// is gone while the place it was lies on the volume `known_volume` (the one an
// earlier pass saw it on): the game was deleted. Judged by the volume's
// identity, not by its drive letter or mount point: when another volume
// stands there now (another drive took the letter, or the folder is a mount
// point whose volume is away and the empty folder beneath shows), or the
// folder cannot be reached at all (a drive not yet mounted, a share away,
// access denied), it is waited for.
enum class GameFolder { Present, Missing, Unreachable };
struct GameFolderCheck {
    GameFolder state = GameFolder::Unreachable;
    std::string reason;  // why it is unreachable
    // The volume holding the folder, when it exists and the system tells.
    std::optional<VolumeIdentity> volume;
};
GameFolderCheck check_game_folder(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                                  const std::optional<VolumeIdentity>& known_volume = std::nullopt);

// The volume the agent last saw the game on, kept in the agent home
// ("volume_" + folder digest + ".txt"), so that an agent started while the
// game's volume is away (a drive mounted late under a mount point) knows it.
inline constexpr char VOLUME_RECORD_PREFIX[] = "volume_";
inline constexpr char VOLUME_RECORD_SUFFIX[] = ".txt";
std::filesystem::path volume_record_path(const std::filesystem::path& game_dir, Platform platform = host_platform());
std::optional<VolumeIdentity> read_volume_record(const std::filesystem::path& game_dir,
                                                 Platform platform = host_platform());
// Never fails: without the record the agent knows the volume from its first pass.
void write_volume_record(const std::filesystem::path& game_dir, const VolumeIdentity& volume,
                         Platform platform = host_platform()) noexcept;

// One watch step: stop a game whose translation or launcher an update of the
// game has thrown out, and start the recovery; but let the game run while a
// recovery hold applies to its build (recovery_hold.h). A game process let
// run once is not stopped later by the same agent, when a pause ends. Failures
// pass to the caller.
void watch_once(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                const WatchHooks& hooks = {});
void watch_once(const std::filesystem::path& game_dir, Platform platform, const WatchHooks& hooks, WatchMemory& memory);

// Whether the game's data files still hold the translation: every target the
// record of translated files names is tested, a size and time the record
// holds answering yes without reading, any other file by its marker (kept by
// size and time, so a file is read again only when it changes); a target
// gone or unreadable gives no answer. Without a record, the root target's
// marker answers. false when a target has lost it; true when one answered
// and none lost it; nullopt when the root target is missing or unreadable or
// none answered.
std::optional<bool> targets_translated(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The decision table: true when a target lost the translation, or the
// targets hold it while the launcher is not `executable` (empty: the running
// executable); false also when the targets give no answer.
bool recovery_needed(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                     const std::filesystem::path& executable = {});

// Whether an interactive role holds the single-instance guard (Windows);
// always false elsewhere. Never fails.
bool updater_ui_running(Platform platform = host_platform()) noexcept;

// Full paths of the game's executables: the game process names in the game
// folder (on macOS in the bundle's MacOS folder beside it).
std::vector<std::filesystem::path> game_images(const std::filesystem::path& game_dir,
                                               Platform platform = host_platform());

// Whether one of the game's executables of this game folder runs in this
// session. Never fails.
bool is_game_running(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Stops the processes of this game folder's executables in this session and
// waits for them (bounded). Never fails.
void kill_game(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Starts `executable` (empty: the running executable) with --recover
// --install-dir <game folder> in the game folder, without a console window,
// and does not wait for it. Throws when it cannot be started.
void launch_recovery(const std::filesystem::path& game_dir, const std::filesystem::path& executable = {});

// Self-removal: deletes the agent's task (without ending the task's running
// instance, which is this process); then, when no other game folder's task
// relies on it, the agent home, and the executable when it is the agent
// home's. Never fails.
void uninstall_agent_self(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                          const std::filesystem::path& executable = {}) noexcept;

}  // namespace lumvale
