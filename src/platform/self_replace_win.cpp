/*
 * Puts a staged file in the place of a running program: the current file is renamed to the aside
 * name, the staged one takes over its name, and a failure in between renames the old file back.
 */
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/self_replace.h"

namespace lumvale {

void make_executable(const std::filesystem::path&) {}

void replace_executable(const std::filesystem::path& staged, const std::filesystem::path& target,
                        const std::filesystem::path& aside, const std::function<void()>& moved_aside) {
    // A running program's file may be renamed, never replaced or deleted.
    const bool had_target = entry_exists(target);
    if (had_target) replace_file(target, aside);
    try {
        if (moved_aside) moved_aside();
        replace_file(staged, target);
    } catch (...) {
        if (had_target) {
            try {
                replace_file(aside, target);
            } catch (...) {
            }
        }
        // The caller gets the first error; a failed rename back is swallowed above.
        throw;
    }
}

bool replaces_by_moving_aside() { return true; }

}  // namespace lumvale
