// Child processes on Windows: starts, waits, detached starts.
#include "platform/cmdline.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win_util.h"

#include <windows.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

using win::fail_last_error;
using win::Handle;
using win::widen;

namespace {

// The command line of `program` followed by `args`, split back into exactly
// these strings by CommandLineToArgvW and the C runtime.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::string line = quote_windows_argument(path_to_utf8(program), true);
    if (!args.empty()) line += ' ' + join_windows_arguments(args);
    return widen(line);
}

DWORD creation_flags(ConsoleMode mode) {
    switch (mode) {
        case ConsoleMode::NoWindow: return CREATE_NO_WINDOW;
        case ConsoleMode::HiddenOwn: return CREATE_NEW_CONSOLE;
        case ConsoleMode::Inherit: break;
    }
    return 0;
}

// A start refused for want of a passing resource (the system's own process
// creation failing under load) is asked again after a short pause; any other
// refusal is final at once.
bool start_may_pass(DWORD error) {
    return error == ERROR_INTERNAL_ERROR || error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_OUTOFMEMORY;
}

template <typename Start>
bool start_with_retries(Start start) {
    for (int attempt = 1;; ++attempt) {
        if (start()) return true;
        const DWORD error = ::GetLastError();
        if (attempt == 3 || !start_may_pass(error)) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(100 * attempt);
    }
}

// Starts `spec` without handing it any of our handles.
PROCESS_INFORMATION create_process(const ProcessSpec& spec) {
    std::wstring line = command_line(spec.program, spec.args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (spec.console == ConsoleMode::HiddenOwn) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    std::wstring dir = spec.working_dir.empty() ? std::wstring() : spec.working_dir.native();
    PROCESS_INFORMATION process{};
    if (!start_with_retries([&] {
            return ::CreateProcessW(spec.program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                    creation_flags(spec.console), nullptr, dir.empty() ? nullptr : dir.c_str(),
                                    &startup, &process) != FALSE;
        }))
        fail_last_error("Не удалось запустить", spec.program);
    return process;
}

int wait_exit_code(HANDLE process) {
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
        throw Error("Не удалось дождаться процесса: " + win::error_message(::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        throw Error("Не удалось узнать код завершения: " + win::error_message(::GetLastError()));
    return static_cast<int>(code);
}

// A command name found the way a careful shell would: a name with a folder
// stays as given; a bare name is looked up in the system folder, then in the
// absolute folders of PATH, never in the current folder (which may be the
// game folder, writable by anyone who can drop a "schtasks.exe" there).
fs::path find_command(const std::string& name) {
    fs::path given = path_from_utf8(name);
    if (given.has_parent_path() || given.is_absolute()) return given;
    std::vector<fs::path> folders;
    wchar_t system_dir[MAX_PATH + 1];
    UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) folders.emplace_back(std::wstring(system_dir, length));
    if (auto path = get_env("PATH")) {
        std::wstring list = widen(*path);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(L';', start);
            if (end == std::wstring::npos) end = list.size();
            std::wstring entry = list.substr(start, end - start);
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
                entry = entry.substr(1, entry.size() - 2);
            fs::path folder(entry);
            if (!entry.empty() && folder.is_absolute()) folders.push_back(folder);
            start = end + 1;
        }
    }
    std::vector<std::wstring> names;
    if (given.has_extension()) names.push_back(given.native());
    names.push_back(given.native() + L".exe");
    names.push_back(given.native() + L".com");
    for (const auto& folder : folders) {
        for (const auto& candidate_name : names) {
            fs::path candidate = folder / candidate_name;
            DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    fail_last_error("Не удалось запустить", given);
}

Handle inheritable_duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!handle || handle == INVALID_HANDLE_VALUE) return Handle();
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

Handle open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
}

// System commands: no window, standard output read through a pipe. The child
// gets exactly its three standard handles, named in an attribute list, and
// none of the other inheritable handles the process may hold.
class WindowsCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw Error("Пустая команда");
        fs::path program = find_command(argv.front());
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        std::wstring line = command_line(program, args);

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_raw = nullptr, write_raw = nullptr;
        if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) fail_last_error("Не удалось запустить", program);
        Handle read_end(read_raw), write_end(write_raw);
        ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

        Handle null_device = open_null_device();
        Handle error_copy = inheritable_duplicate(::GetStdHandle(STD_ERROR_HANDLE));
        HANDLE input = null_device ? null_device.get() : nullptr;
        HANDLE error = error_copy ? error_copy.get() : input;

        std::vector<HANDLE> inherited{write_end.get()};
        if (input) inherited.push_back(input);
        if (error && error != input) inherited.push_back(error);

        SIZE_T list_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
        std::vector<unsigned char> list_storage(list_size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
            fail_last_error("Не удалось запустить", program);
        std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> list_guard(
            attributes, &::DeleteProcThreadAttributeList);
        if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            fail_last_error("Не удалось запустить", program);

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = write_end.get();
        startup.StartupInfo.hStdError = error;
        startup.lpAttributeList = attributes;

        PROCESS_INFORMATION process{};
        if (!start_with_retries([&] {
                return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &process) != FALSE;
            }))
            fail_last_error("Не удалось запустить", program);
        Handle process_handle(process.hProcess), thread_handle(process.hThread);
        // Our copy of the write end must go, or the read below never sees the end.
        write_end.reset();
        null_device.reset();
        error_copy.reset();

        CommandResult result;
        char buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            result.output.append(buffer, got);
        }
        result.exit_code = wait_exit_code(process_handle.get());
        return result;
    }

    CommandResult run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = find_command(argv.front());
        spec.args.assign(argv.begin() + 1, argv.end());
        spec.console = ConsoleMode::NoWindow;
        PROCESS_INFORMATION process = create_process(spec);
        Handle process_handle(process.hProcess), thread_handle(process.hThread);
        DWORD waited = ::WaitForSingleObject(process_handle.get(), static_cast<DWORD>(timeout.count()));
        if (waited == WAIT_TIMEOUT) {
            ::TerminateProcess(process_handle.get(), 1);
            ::WaitForSingleObject(process_handle.get(), 5000);
            throw Error(path_to_utf8(spec.program) + " не завершился за " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " с");
        }
        return {wait_exit_code(process_handle.get()), ""};
    }
};

}  // namespace

int run_and_wait(const ProcessSpec& spec) {
    PROCESS_INFORMATION process = create_process(spec);
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    return wait_exit_code(process_handle.get());
}

std::optional<int> run_and_wait(const ProcessSpec& spec, const std::atomic<bool>& cancel) {
    PROCESS_INFORMATION process = create_process(spec);
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(process_handle.get(), 10);
        if (waited == WAIT_OBJECT_0) return wait_exit_code(process_handle.get());
        if (waited != WAIT_TIMEOUT)
            throw Error("Не удалось дождаться процесса: " + win::error_message(::GetLastError()));
        if (cancel.load()) {
            ::TerminateProcess(process_handle.get(), 1);
            ::WaitForSingleObject(process_handle.get(), INFINITE);
            return std::nullopt;
        }
    }
}

void start_detached(const ProcessSpec& spec) {
    // A Windows process outlives its parent; the handles are all we let go of.
    PROCESS_INFORMATION process = create_process(spec);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

CommandRunner& system_command_runner() {
    static WindowsCommandRunner runner;
    return runner;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_exists(long pid) {
    if (pid <= 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

unsigned usable_cores() noexcept {
    DWORD_PTR mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mask, &system_mask) && mask != 0) {
        unsigned count = 0;
        for (; mask != 0; mask &= mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

}  // namespace lumvale
