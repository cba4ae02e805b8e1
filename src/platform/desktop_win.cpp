// Desktop and shell services on Windows: message boxes, the taskbar
// identity, elevation, write probes, deletes at restart.
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win_util.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

namespace fs = std::filesystem;

namespace lumvale {

using win::Handle;
using win::widen;

int show_message_box(const std::string& text, const std::string& caption, unsigned style) {
    return ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), style);
}

void set_app_user_model_id(const std::string& id) { ::SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()); }

bool is_user_admin() { return ::IsUserAnAdmin() != FALSE; }

namespace {

// ShellExecuteExW "runas"; with `wait`, the started process is waited for and
// its exit code read.
ElevatedRun shell_execute_runas(const fs::path& program, const std::string& parameters, const fs::path& working_dir,
                                bool wait) {
    std::wstring wide_parameters = widen(parameters);
    // The shell may hand the verb to extensions that expect COM on this thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.lpDirectory = working_dir.empty() ? nullptr : working_dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (wait) info.fMask |= SEE_MASK_NOCLOSEPROCESS;
    BOOL started = ::ShellExecuteExW(&info);
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    ElevatedRun run;
    if (!started) {
        run.start = error == ERROR_CANCELLED ? ElevatedStart::Refused : ElevatedStart::Failed;
        return run;
    }
    run.start = ElevatedStart::Started;
    if (info.hProcess) {
        Handle process(info.hProcess);
        DWORD code = 0;
        if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
            ::GetExitCodeProcess(process.get(), &code))
            run.exit_code = static_cast<int>(code);
    }
    return run;
}

}  // namespace

ElevatedStart shell_execute_elevated(const fs::path& program, const std::string& parameters,
                                     const fs::path& working_dir) {
    return shell_execute_runas(program, parameters, working_dir, false).start;
}

ElevatedRun shell_execute_elevated_and_wait(const fs::path& program, const std::string& parameters,
                                            const fs::path& working_dir) {
    return shell_execute_runas(program, parameters, working_dir, true);
}

void restrict_dll_search() noexcept {
    // Present since Windows 8 (and 7 with KB2533623): looked up, not imported.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool write_access_denied(const fs::path& folder) {
    const fs::path probe = folder / (L".lumvale-write-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(::GetTickCount64()));
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(file);
    return false;
}

void leave_working_folder() {
    wchar_t system_dir[MAX_PATH + 1];
    UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) ::SetCurrentDirectoryW(system_dir);
}

namespace {
fs::path& restart_delete_folder() {
    static fs::path folder;
    return folder;
}

// Case-insensitive comparison of two absolute paths, as the file system does.
bool same_folder(const fs::path& a, const fs::path& b) {
    const std::wstring left = absolute_path(a).lexically_normal().wstring();
    const std::wstring right = absolute_path(b).lexically_normal().wstring();
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}
}  // namespace

void allow_restart_deletes_in(const fs::path& folder) { restart_delete_folder() = folder; }

bool delete_at_restart(const fs::path& path) {
    if (is_user_admin()) {
        const fs::path& allowed = restart_delete_folder();
        if (allowed.empty() || !same_folder(absolute_path(path).parent_path(), allowed)) return false;
    }
    return ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
}

}  // namespace lumvale
