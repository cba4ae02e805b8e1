// The agent's scheduled task: where the agent executable lives, how its task
// is named and started, and the Task Scheduler definition that registers it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/tempfile.h"

namespace lumvale {

inline constexpr char AGENT_HOME_NAME[] = "Lumvale";
inline constexpr char AGENT_TASK_PREFIX[] = "Lumvale Update Agent ";
inline constexpr char AGENT_TASK_DESCRIPTION[] = "Автоматическое обновление русского перевода DELTARUNE от Lumvale";

// Per-user folder that holds the one agent executable; the explicit one when
// set_agent_home gave one.
std::filesystem::path agent_home(Platform platform = host_platform());

// An elevated twin may run as another user (an administrator's account): it
// is told the invoking user's agent home and uses it from then on. An empty
// path goes back to the per-user folder.
void set_agent_home(const std::filesystem::path& home);

// "lumvale-agent.exe" on Windows, "lumvale-agent" elsewhere.
std::string agent_exe_name(Platform platform = host_platform());

// agent_home() joined with agent_exe_name().
std::filesystem::path agent_executable(Platform platform = host_platform());

// First 8 hex digits of the SHA-1 of the game folder's path text, lower-cased
// (Unicode) and in UTF-8: the same folder in another letter case gives the
// same digest. Names the task and the watch mutex.
std::string folder_digest(const std::filesystem::path& game_dir);

// "Lumvale Update Agent " + folder digest + " " + the user's SID: one task
// per game folder and user, so that two accounts sharing a game folder
// neither squat nor remove each other's task.
std::string agent_task_name(const std::filesystem::path& game_dir, const std::string& user_sid = current_user_sid());
// The name earlier builds gave the task: "Lumvale Update Agent " + folder
// digest. Still removed with the task, never created.
std::string legacy_agent_task_name(const std::filesystem::path& game_dir);

struct LaunchCommand {
    std::filesystem::path command;  // the agent executable, absolute, links resolved
    std::string arguments;          // --watch --install-dir "<game folder>"
};

// The command line the task starts. The game folder is quoted by the Windows
// rules, so a folder ending in a backslash arrives intact; one holding a '%'
// is passed in its hexadecimal form (task_safe_path_argument), which Task
// Scheduler does not expand and the program reads back.
LaunchCommand agent_launch_command(const std::filesystem::path& game_dir, Platform platform = host_platform());

// "DOMAIN\user" with the backslashes at either end removed (so just the user
// name when the domain is empty, and empty when both are).
std::string make_user_id(const std::string& domain, const std::string& user);
// make_user_id from USERDOMAIN and USERNAME (each empty when unset).
std::string agent_user_id();

struct TaskDefinitionValues {
    std::string user_id;
    std::string command;
    std::string arguments;
    std::string working_dir;
};

// What the task is registered with: this user, the launch command and the
// game folder to start in. Task Scheduler expands %NAME% in the command, the
// arguments and the working folder, with no escape. So a game folder holding
// a '%' is left out as the working folder (the agent needs none: it is told
// its folder), and an agent executable whose path holds a '%' is written
// through %LOCALAPPDATA%, which the expansion puts in once and never expands
// again. Throws Error when that path holds a '%' outside LOCALAPPDATA.
TaskDefinitionValues agent_task_values(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The task definition as UTF-8 text with LF line breaks, ending with a line
// break. An empty working folder is left out.
std::string task_definition_xml(const TaskDefinitionValues& values);

// The definition as stored for schtasks: UTF-16 LE with a byte-order mark and
// CR LF line breaks.
std::string encode_task_definition(const std::string& xml);

// Write the encoded definition to a new uniquely named ".xml" file in the
// user's temporary folder, held so that nobody can change, rename or delete
// it while schtasks reads it (an elevated schtasks, when the install runs
// elevated), and removed when the result goes. Throws Error on failure.
std::unique_ptr<HeldTempFile> write_task_definition_file(const std::string& xml);

}  // namespace lumvale
