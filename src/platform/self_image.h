// The program's own executable, held open from the start of the process, so
// that a copy the program makes of itself (into the game folder, into the
// agent home) is the image that runs: whatever is put at its path later, by
// a rename or otherwise, is never read for it.
#pragma once

#include <filesystem>

#include "platform/fs.h"

namespace lumvale {

// Opens the running image once; later calls do nothing. On Windows the path
// GetModuleFileNameW gives, opened for reading with read and delete sharing
// only: nobody can write it while it is held (a rename or a delete changes
// nothing that is read through the handle, and the program may still set a
// running copy of itself aside); elsewhere the system's own link to the
// image (/proc/self/exe). Called first thing in the program. Never fails: a
// failure is reported by copy_self_image.
void open_self_image() noexcept;

// Copies the held image over `target` as copy_file_atomically does (a
// temporary sibling flushed to disk, the image's permission bits and times,
// then renamed over `target`), reading only through the held handle. A
// process that did not open it at its start (a test) opens it now. Throws
// Error with the system's message.
void copy_self_image(const std::filesystem::path& target, const CopyHooks& hooks = {});

}  // namespace lumvale
