// Deleting the program's own executable once its work is done: by the
// uninstaller, and by the watch agent when it removes itself. Free of Qt so
// the agent can use it.
#pragma once

#include <filesystem>

#include "platform/platform.h"

namespace lumvale {

// On Windows marks `executable` for deletion at the next restart (a running
// image cannot be deleted there); elsewhere deletes it at once, a missing
// file being no problem. An empty `executable` means the running executable.
// Never fails.
void schedule_self_delete(Platform platform = host_platform(), const std::filesystem::path& executable = {}) noexcept;

}  // namespace lumvale
