// Named mutexes of the Windows logon. They exist only on Windows: elsewhere
// creation yields an empty handle and a probe finds nothing.
#pragma once

#include <cstdint>
#include <string>

namespace lumvale {

struct NamedMutexResult {
    std::uintptr_t handle = 0;    // 0: none (not Windows, or creation failed)
    bool already_exists = false;  // ERROR_ALREADY_EXISTS, or ERROR_ACCESS_DENIED
                                  // (a mutex of an elevated process)
};

// CreateMutexW(no security attributes, not owned, name).
NamedMutexResult create_named_mutex(const std::string& name);

// OpenMutexW(SYNCHRONIZE, no inheritance, name); true when it exists, also
// when opening it is denied (it belongs to an elevated process). Any other
// error counts as absent.
bool named_mutex_exists(const std::string& name);

// CloseHandle; 0 is ignored.
void close_named_mutex(std::uintptr_t handle);

}  // namespace lumvale
