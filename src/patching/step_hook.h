// Points of an install, an uninstall or an update at which the game folder
// stands between two of its files: "install:ch1:backup:staged" (the game's
// file about to become the backup, its second name flushed beside it),
// "install:ch1:backup" (the game's file kept), "install:ch1:staged" (the new
// file flushed beside its target, the target untouched), "install:ch1:recorded"
// (that new file in the record of translated files, the target still
// untouched), "install:ch1:done" (the target replaced),
// "install:extra", "uninstall:reset", "restore:ch1:staged",
// "restore:ch1:done" (the game's file back, its backup not yet gone),
// "uninstall:launcher", "restore:launcher:staged" (the program judged to
// stand in the launcher's place, not yet moved aside), "restore:launcher:aside"
// (moved aside, the game's launcher not yet in its place); for an extra file of the release (its path in the
// game folder), "extra:install:<path>:staged" (its new file flushed beside it)
// and "extra:restore:<path>:staged" (judged the translation's, not yet given
// back or removed); the agent home's program files listed, none removed
// yet, "agent-home:listed"; the agent folder about to be emptied while some
// of it is kept, "uninstall:agent-folder"; and the update worker's stages, "stage:<stage>"
// ("stage:build"). What a test in the same process wants of one object goes
// through that object's hooks struct instead (CopyHooks, RunHooks, ...): this
// observer is for the points at which a whole process is ended or held.
#pragma once

#include <functional>
#include <string_view>

namespace lumvale {

// Called on the working thread at each point.
using StepObserver = std::function<void(std::string_view step)>;

// The process's one observer; nullptr removes it. The program sets none and
// does nothing at these points. A test or the demo build sets one: it may end
// the process there, as a power cut would, hold it while a test plays the
// game's store, or throw to fail the step in hand.
void set_step_observer(StepObserver observer);

void file_step_reached(std::string_view step);

}  // namespace lumvale
