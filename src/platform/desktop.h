// Windows-only shell services. Off Windows each does what the callers expect
// there: nothing, or "no".
#pragma once

#include <filesystem>
#include <string>

namespace lumvale {

// MessageBoxW(no owner, text, caption, style); returns its answer, 0 off Windows.
int show_message_box(const std::string& text, const std::string& caption, unsigned style);

// SetCurrentProcessExplicitAppUserModelID; failures ignored.
void set_app_user_model_id(const std::string& id);

// IsUserAnAdmin; false off Windows.
bool is_user_admin();

// ShellExecuteW with "runas"; true when the elevated process was started.
// `parameters` is one command-line string, already quoted.
bool shell_execute_elevated(const std::filesystem::path& program, const std::string& parameters,
                            const std::filesystem::path& working_dir);

// MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT); false off Windows.
bool delete_at_restart(const std::filesystem::path& path);

}  // namespace lumvale
