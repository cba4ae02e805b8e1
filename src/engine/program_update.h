// When the program looks for a new build of itself, and what it does with
// one: the window's check and the watch agent download, verify and switch
// (the agent at most daily and under a speed cap); the launcher wrapper only
// reads the statement within its brief budget and leaves a note, so the
// agent does not wait for its day. An elevated run does none of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/program_files.h"
#include "platform/platform.h"
#include "release/http.h"

namespace lumvale {

inline constexpr char PROGRAM_PENDING_NAME[] = "program_pending.txt";  // agent folder: a newer build was seen
inline constexpr long long PROGRAM_CHECK_INTERVAL = 24 * 3600;         // seconds between the agent's looks
inline constexpr std::uint64_t AGENT_SPEED_CAP = 512 * 1024;           // bytes per second of the agent's download

// How long a download capped at `cap` bytes per second waits once `done`
// bytes have arrived `elapsed` after its start, so that its average stays
// under the cap (0 when it is behind, or without a cap).
std::chrono::milliseconds speed_cap_pause(std::uint64_t cap, std::uint64_t done, std::chrono::milliseconds elapsed);

struct ProgramUpdateInputs {
    std::filesystem::path game_dir;
    std::string base_url;                 // ending in '/'
    Platform platform = host_platform();  // the game layout
    std::filesystem::path running;        // the running program's file (empty: none to replace)
    std::uint64_t running_build = 0;      // 0: the running build
    bool elevated = false;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t speed_cap = 0;  // bytes per second, 0: none
    bool selftest = true;         // the new build's self-test (tests of the switch alone turn it off)
};

struct ProgramUpdateResult {
    std::optional<std::uint64_t> updated_to;  // the build every copy holds now
    bool agent_replaced = false;
    std::string failure;  // logged as it was
};

// Whether the window's check looks for a new build of the program, and the
// running program's file it then replaces too: only the program's own window
// role sets it (empty, the default: off, for every embedding of the engine
// and the window that is not the program itself).
void set_window_program_file(const std::filesystem::path& running);
std::filesystem::path window_program_file();

// The line the window shows once the program was updated.
std::string program_updated_line(std::uint64_t build);

// Finds, stages, verifies and switches to a newer build. Failures (a
// statement that does not verify, bytes that differ, a failed self-test, a
// copy that cannot be replaced) keep the old build and go to agent.log.
// Cancelling ends it quietly. Never throws.
ProgramUpdateResult update_program_build(const ProgramUpdateInputs& inputs) noexcept;

// The statement only, by `deadline` at the latest: true when a newer build
// is published, which is then noted for the agent. Nothing is asked while
// the player has turned the update checks off (so for the agent's look).
// Never throws.
bool note_newer_program_build(const ProgramUpdateInputs& inputs, Deadline deadline) noexcept;

// Whether the agent looks again: a day after its last look, or at once once
// the wrapper has noted a newer build. Without a time of a last look (or with
// one ahead of `now`) the day starts at `now`. `now` in Unix seconds.
bool program_check_due(const std::filesystem::path& game_dir, Platform platform, long long now) noexcept;
// Records the agent's look (and drops the wrapper's note). Never throws.
void note_program_check(const std::filesystem::path& game_dir, Platform platform, long long now) noexcept;

}  // namespace lumvale
