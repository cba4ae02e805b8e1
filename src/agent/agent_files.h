// The agent folder inside the game folder: its log and its state file.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include "patching/layout.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr char AGENT_STATE_NAME[] = "agent_state.json";
inline constexpr char AGENT_LOG_NAME[] = "agent.log";

// Target name -> SHA-256 as 64 lower-case hex digits, in target-table order.
using TargetDigests = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path agent_dir(const std::filesystem::path& game_dir);
std::filesystem::path agent_log_path(const std::filesystem::path& game_dir);
std::filesystem::path agent_state_path(const std::filesystem::path& game_dir);

// "%Y-%m-%d %H:%M:%S" of a local time.
std::string format_log_stamp(const std::tm& local_time);
// "[stamp] message" and a line break; every line break inside the message
// (LF or CR LF) becomes the platform's separator too.
std::string format_log_entry(const std::string& stamp, const std::string& message, Platform platform = host_platform());
// The entry of `message` stamped with the local time now.
std::string log_entry_now(const std::string& message, Platform platform = host_platform());

// Append one entry to agent.log, creating the agent folder and the file as
// needed, but never the game folder: where that is gone (or not reached yet)
// the entry is lost. Never fails: a file-system error loses the entry.
void agent_log(const std::filesystem::path& game_dir, const std::string& message,
               Platform platform = host_platform()) noexcept;
// The agent home's log, shared by the agents of every game folder.
inline constexpr char AGENT_HOME_LOG_NAME[] = "lumvale-agent.log";
// The same into the agent home's log (the home made as needed), for
// what the agent has to say while its game folder cannot be reached: a line
// never goes into whatever stands in that folder's place meanwhile (the
// empty folder beneath an away volume's mount point).
void agent_home_log(const std::filesystem::path& home, const std::string& message,
                    Platform platform = host_platform()) noexcept;

// The patcher as the translation was installed with it: its SHA-256, beside
// the record of translated files. An elevated run executes only that patcher.
inline constexpr char PATCHER_RECORD_NAME[] = "patcher_sha256.txt";
std::filesystem::path patcher_record_path(const std::filesystem::path& game_dir);

// Records the digest of `patcher` (read through a pinned handle). Throws Error.
void record_patcher(const std::filesystem::path& game_dir, const std::filesystem::path& patcher);

// Opens `patcher` pinned (nobody changes, renames or deletes it while the
// result lives) and checks it against the record: throws Error when there is
// no record or the patcher is not the one recorded.
std::unique_ptr<PinnedFile> pin_recorded_patcher(const std::filesystem::path& game_dir,
                                                 const std::filesystem::path& patcher);

// Digests of the patch targets that exist, in table order. Throws on any read
// error; no partial result.
TargetDigests compute_target_hashes(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The state document: pretty-printed JSON, UTF-8 as is, the platform's line
// separator, no line break at the end.
std::string format_agent_state(const std::string& version, const TargetDigests& targets,
                               Platform platform = host_platform());

// Write the state through "agent_state.json.tmp", flushed and renamed over
// the state file. Throws Error on failure, leaving the old state file intact.
void write_agent_state(const std::filesystem::path& game_dir, const std::string& version, const TargetDigests& targets,
                       Platform platform = host_platform());

// When at least one patch target exists, record the installed version from
// the settings file with the targets' current digests; otherwise do nothing.
void initialize_agent_state(const std::filesystem::path& game_dir, Platform platform = host_platform());

}  // namespace lumvale
