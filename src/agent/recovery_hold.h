// What the watch agent remembers of a recovery that did not put the
// translation back: declined by the player, failed for a reason that may
// pass (the server away, a file still held), or failed for one that stays
// (the release does not fit the game's files). It holds for one build of the
// game, told by the sizes and times of its patch targets and launcher; a
// store update makes a new build, which the agent acts on again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace lumvale {

// In the agent folder.
inline constexpr char RECOVERY_HOLD_NAME[] = "recovery_hold.txt";
// In the agent home: "recovery_hold_" + folder digest + ".txt".
inline constexpr char HOME_HOLD_PREFIX[] = "recovery_hold_";
inline constexpr char HOME_HOLD_SUFFIX[] = ".txt";

// Where a hold is written: the game's agent folder; or, for the user's own
// process when the game folder is closed to it (a consent prompt refused or
// not shown), the agent home. An elevated twin writes only the agent folder,
// never a folder of the user's.
enum class HoldPlace { GameFolder, AgentHome };
std::filesystem::path recovery_hold_path(const std::filesystem::path& game_dir, HoldPlace place,
                                         Platform platform = host_platform());

enum class HoldReason {
    Declined,  // the player said no: the build runs untranslated
    Passing,   // failed, tried again at a start of the game after a pause
    Lasting,   // failed in a way trying again does not mend
};

struct RecoveryHold {
    std::string build;  // game_build when it was written
    HoldReason reason = HoldReason::Passing;
    int failures = 0;           // failed attempts for this build
    bool refused_once = false;  // the release was refused once for this build
    long long retry_at = 0;     // Unix seconds; Passing only
};

// How a recovery window ended.
enum class RecoveryEnd {
    Declined,   // «Отмена» (or the window closed) before or during it
    Failed,     // a failure that may pass
    Refused,    // the release does not fit the game's files
    Succeeded,  // the translation is back
};

// The pause after `failures` failed attempts: 10 minutes, 1 hour, 6 hours,
// then a day.
std::chrono::seconds recovery_retry_pause(int failures);

// The game's build as the hold tells it: size and time of every patch target
// and of the launcher.
std::string game_build(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The hold; nullopt when there is none or it cannot be read.
std::optional<RecoveryHold> read_recovery_hold(const std::filesystem::path& game_dir,
                                               HoldPlace place = HoldPlace::GameFolder,
                                               Platform platform = host_platform());
// Replaces the hold in one step. Throws Error.
void write_recovery_hold(const std::filesystem::path& game_dir, const RecoveryHold& hold,
                         Platform platform = host_platform(), HoldPlace place = HoldPlace::GameFolder);
void clear_recovery_hold(const std::filesystem::path& game_dir, HoldPlace place = HoldPlace::GameFolder,
                         Platform platform = host_platform()) noexcept;

// The hold for the game's build as it is now, from either place.
std::optional<RecoveryHold> current_recovery_hold(const std::filesystem::path& game_dir,
                                                  Platform platform = host_platform());

// After a recovery window closed. A success, or any end after which the
// game's files need no recovery, clears the hold. A decline holds the build
// until it changes. A failure holds it for the growing pause; a refused
// release the second time for the same build holds it until it changes (the
// first time may still be a file the game had not let go). Never fails.
void note_recovery_outcome(const std::filesystem::path& game_dir, RecoveryEnd end, Platform platform = host_platform(),
                           std::optional<long long> now = std::nullopt,
                           HoldPlace place = HoldPlace::GameFolder) noexcept;

long long unix_now();

}  // namespace lumvale
