// Installing and removing the agent's scheduled task (Windows), and stopping
// and deploying the agent executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr int AGENT_DEPLOY_ATTEMPTS = 6;
inline constexpr std::chrono::milliseconds AGENT_PAUSE{1000};
// How long the deployed copy may take to pass its self-test.
inline constexpr std::chrono::milliseconds AGENT_SELFTEST_TIMEOUT{30000};
// How long a stopped agent may take to end.
inline constexpr std::chrono::milliseconds AGENT_STOP_TIMEOUT{5000};

// How a step waits; tests pass one that records instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// What the agent's install needs from outside; the defaults are the product's.
struct AgentInstallHooks {
    Pause pause = sleep_pause;  // the 1 s pauses between deploy attempts
};

// Stop every process, but this one, that runs this user's agent executable
// (the agent home's, matched by its full path, in this session). Found and
// stopped in-process; never fails. Returns how many were stopped.
size_t kill_agent_process(Platform platform = host_platform());

// The last copy error of a deploy, and how many agents its attempts stopped.
struct DeployError : Error {
    DeployError(const std::string& what, size_t stopped) : Error(what), stopped(stopped) {}
    size_t stopped;
};

// Copy `source` into the agent home as the agent executable: up to 6
// attempts, each failure followed by kill_agent_process and a 1 s pause.
// Nothing is copied when source and destination are the same file. Returns
// how many agents were stopped on the way; throws DeployError with the last
// copy error after the sixth failure.
size_t deploy_agent_binary_from(const std::filesystem::path& source, Platform platform = host_platform(),
                                const AgentInstallHooks& hooks = {});
// deploy_agent_binary_from the running executable.
size_t deploy_agent_binary(Platform platform = host_platform(), const AgentInstallHooks& hooks = {});

// Starts the tasks of the other game folders that share the agent home
// (schtasks /Run each), after their agents were stopped to replace the
// executable. Failures are logged; never fails.
void restart_other_agent_tasks(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

// --install-agent: 0 when the task was created and started, 1 otherwise (off
// Windows, deploy failed, the deployed copy failed its self-test, create or
// run failed). A failure to record the agent state or a command that cannot
// be started throws. The reason of a 1, as logged, goes to `failure` when given.
int install_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform(),
                       const AgentInstallHooks& hooks = {}, std::string* failure = nullptr);

// --remove-agent: ends the task's running instance, deletes the task and
// returns the delete command's exit status; 1 off Windows. A command that
// cannot be started throws Error.
int remove_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Deletes the task without ending its running instance (for an agent that
// removes itself from inside that instance); returns the exit status, 1 off
// Windows.
int delete_agent_task(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Deletes what the program put into the agent home: the agent executable
// and the temporary siblings its copies leave, each as an entry (a link is
// removed itself, never followed), then the folder when that leaves it
// empty. Nothing else in the folder is touched, whatever --agent-home named.
// The home is opened once as itself (a link in its place is refused) and
// held while everything is removed relative to it, so nothing outside it
// is ever touched; with administrator rights (is_user_admin) a link above
// it is refused too. True when none of the program's files is left there
// (a refused home keeps them). Never fails.
bool remove_agent_home_files(Platform platform = host_platform()) noexcept;
// The same, told whether this process runs with administrator rights.
bool remove_agent_home_files(Platform platform, bool with_admin_rights) noexcept;

// Whether `program` is the agent home's executable (on Windows compared
// without regard to letter case).
bool is_agent_executable(const std::filesystem::path& program, Platform platform = host_platform());

// Who else relies on the agent home: the tasks of other game folders (every
// task runs the one agent executable). The home and its executable may go
// only when in_use() is false.
struct AgentHomeUsers {
    std::vector<std::string> other_tasks;  // task names of other game folders
    std::string failure;                   // the task list could not be read
    bool in_use() const { return !other_tasks.empty() || !failure.empty(); }
};

// Reads the registered tasks (schtasks /Query /FO CSV /NH) and keeps the
// agent tasks of folders other than `game_dir`. A list that cannot be read
// counts as in use. Off Windows there are no tasks. Never fails.
AgentHomeUsers agent_home_users(const std::filesystem::path& game_dir, Platform platform = host_platform());

// Task names of agent tasks found in the output of schtasks /Query /FO CSV.
std::vector<std::string> agent_task_names(const std::string& listing);

}  // namespace lumvale
