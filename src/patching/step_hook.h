// Points of an install or an uninstall at which the game folder stands
// between two of its files: "install:ch1:backup" (the game's file kept),
// "install:ch1:staged" (the new file flushed beside its target, the target
// untouched), "install:ch1:done" (the target replaced), "install:extra",
// "uninstall:reset", "restore:ch1:staged", "restore:ch1:done" (the game's
// file back, its backup not yet gone), "uninstall:launcher".
#pragma once

#include <string_view>

namespace lumvale {

// Called on the thread that works, at each point above. The program's
// definition does nothing (step_hook.cpp, alone in its file so that a test
// program's own definition takes its place at link time); the demo build's
// may end the process there, as a power cut would, or hold it while a test
// plays the game's store.
void file_step_reached(std::string_view step);

}  // namespace lumvale
