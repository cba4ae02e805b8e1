// Named mutexes on Windows.
#include "platform/mutex.h"
#include "platform/win_util.h"

#include <windows.h>

#include <string>

namespace lumvale {

using win::widen;

NamedMutexResult create_named_mutex(const std::string& name) {
    std::wstring wide_name = widen(name);
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide_name.c_str());
    DWORD error = ::GetLastError();  // read at once: nothing may run in between
    NamedMutexResult result;
    result.handle = reinterpret_cast<std::uintptr_t>(handle);
    // Access denied: the mutex exists, created by a process with more rights
    // (an elevated one), and we may not open it.
    result.already_exists = error == ERROR_ALREADY_EXISTS || (!handle && error == ERROR_ACCESS_DENIED);
    return result;
}

bool named_mutex_exists(const std::string& name) {
    std::wstring wide_name = widen(name);
    HANDLE handle = ::OpenMutexW(SYNCHRONIZE, FALSE, wide_name.c_str());
    if (!handle) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(handle);
    return true;
}

void close_named_mutex(std::uintptr_t handle) {
    if (handle) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace lumvale
