// The failures the player may send to the team: every failure of the
// window, the launcher's check and the services, with its full text, in a
// log of bounded size beside agent.log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace lumvale {

inline constexpr char FAILURE_LOG_NAME[] = "errors.log";
inline constexpr std::size_t FAILURE_LOG_LIMIT = 256 * 1024;  // bytes; the oldest entries go first

std::filesystem::path failure_log_path(const std::filesystem::path& game_dir);

// `log` with `entry` appended, its oldest whole entries dropped so that the
// result holds at most `limit` bytes (an entry alone longer than that keeps
// its beginning).
std::string append_bounded(const std::string& log, const std::string& entry, std::size_t limit = FAILURE_LOG_LIMIT);

// Appends "[stamp] message" to the failure log, creating the agent folder
// (never the game folder) as needed. Nothing is read or written through a
// link. Never fails: a file-system error loses the entry.
void log_failure(const std::filesystem::path& game_dir, const std::string& message,
                 Platform platform = host_platform()) noexcept;

}  // namespace lumvale
