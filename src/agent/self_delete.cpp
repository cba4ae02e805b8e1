/*
 * Settles which executable has to go, then removes it at once or leaves that to the next restart,
 * by platform.
 */
#include "agent/self_delete.h"

#include <system_error>

#include "platform/desktop.h"

namespace fs = std::filesystem;

namespace lumvale {

void schedule_self_delete(Platform platform, const fs::path& executable) noexcept {
    try {
        // Resolved inside the try: running_executable can throw, and an exception leaving this
        // noexcept function would terminate the program.
        const fs::path path = executable.empty() ? running_executable() : executable;
        if (platform == Platform::Windows) {
            delete_at_restart(path);
        } else {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } catch (...) {
        // Leaving the file behind is harmless; nothing to report.
    }
}

}  // namespace lumvale
