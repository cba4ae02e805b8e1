// Installing and removing the agent's scheduled task (Windows), and stopping
// and deploying the agent executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/platform.h"

namespace lumvale {

inline constexpr int AGENT_DEPLOY_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds AGENT_PAUSE{1000};

// How the installer waits; tests pass one that records instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// Stop every agent process but this one: on Windows
// taskkill /F /IM lumvale-agent.exe /FI "PID ne <own pid>"; elsewhere the ids
// from pgrep -x lumvale-agent, without our own, are ended with kill. Exit
// statuses are ignored; a command that cannot be started throws Error.
void kill_agent_process(Platform platform = host_platform());

// Copy `source` into the agent home as the agent executable: up to 6
// attempts, each failure followed by kill_agent_process and a 1 s pause.
// Nothing is copied when source and destination are the same file. Throws
// the last copy error after the sixth failure.
void deploy_agent_binary_from(const std::filesystem::path& source, Platform platform = host_platform(),
                              const Pause& pause = sleep_pause);
// deploy_agent_binary_from the running executable.
void deploy_agent_binary(Platform platform = host_platform(), const Pause& pause = sleep_pause);

// --install-agent: 0 when the task was created, 1 otherwise (off Windows,
// deploy failed, create failed). A failure to record the agent state or a
// command that cannot be started throws.
int install_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                       const Pause& pause = sleep_pause);

// --remove-agent: ends the task's running instance, deletes the task and
// returns the delete command's exit status; 1 off Windows. A command that
// cannot be started throws Error.
int remove_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Deletes the task without ending its running instance (for an agent that
// removes itself from inside that instance); returns the exit status, 1 off
// Windows.
int delete_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform());

}  // namespace lumvale
