// Putting a new build of an executable in place of a copy that may be
// running: the system's rules for a running program's file and for the
// bits that make a file runnable.
#pragma once

#include <filesystem>
#include <functional>

namespace lumvale {

// Lets this user run `path` (POSIX: the owner's execute bit, plus group and
// others' where they may read it; Windows: nothing to do). Throws Error.
void make_executable(const std::filesystem::path& path);

// Puts `staged` (a file of the same volume, flushed) at `target` in one
// step, also while `target` runs. On Windows a running program's file cannot
// be replaced or deleted but can be renamed: `target` is first renamed to
// `aside` (replacing a file left there) and `staged` then renamed to
// `target`; elsewhere `staged` is renamed over `target` at once and `aside`
// is not used. On a failure after the move aside, the old file is put back
// where it can be. `moved_aside` is called between the two renames (tests
// end the process there). Throws Error.
void replace_executable(const std::filesystem::path& staged, const std::filesystem::path& target,
                        const std::filesystem::path& aside, const std::function<void()>& moved_aside = {});

// Whether replace_executable moves the old file aside on this system.
bool replaces_by_moving_aside();

}  // namespace lumvale
