// Windows-only shell services. Off Windows each does what the callers expect
// there: nothing, or "no".
#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace lumvale {

// MessageBoxW(no owner, text, caption, style); returns its answer, 0 off Windows.
int show_message_box(const std::string& text, const std::string& caption, unsigned style);

// SetCurrentProcessExplicitAppUserModelID; failures ignored.
void set_app_user_model_id(const std::string& id);

// IsUserAnAdmin; false off Windows.
bool is_user_admin();

// ShellExecuteExW with "runas": Started when the elevated process was
// started, Refused when the user declined the consent prompt, else Failed
// (always Failed off Windows). `parameters` is one command-line string,
// already quoted.
ElevatedStart shell_execute_elevated(const std::filesystem::path& program, const std::string& parameters,
                                     const std::filesystem::path& working_dir);

// As shell_execute_elevated, then waits for the elevated process to end and
// reads its exit code (no exit code off Windows, where nothing is started).
ElevatedRun shell_execute_elevated_and_wait(const std::filesystem::path& program, const std::string& parameters,
                                            const std::filesystem::path& working_dir);

// Windows looks for a DLL that is not a known system one in the executable's
// folder first; from this call on, whatever the process loads comes from the
// system folder only (SetDefaultDllDirectories). Off Windows nothing.
void restrict_dll_search() noexcept;

// Whether creating a file in `folder` is refused for lack of rights (access
// denied; not a missing or read-only medium). A probe file is created and
// removed again.
bool write_access_denied(const std::filesystem::path& folder);

// Moves the process's working folder to one that nothing ever removes (the
// system folder on Windows, "/" elsewhere), so the folder we were started in
// is not held. Failures are ignored.
void leave_working_folder();

// MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT); false off Windows.
// The system deletes the path at boot, with full rights, after the user may
// have put a junction on its way: a process with administrator rights
// therefore queues only entries that lie directly in the folder given to
// allow_restart_deletes_in (one shown closed to the user before the
// elevation), and nothing at all without one. False when nothing was queued.
bool delete_at_restart(const std::filesystem::path& path);

// The one folder whose entries an elevated process may queue for deletion
// at restart; empty: none (the default).
void allow_restart_deletes_in(const std::filesystem::path& folder);

}  // namespace lumvale
