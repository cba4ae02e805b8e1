#include "platform/interactive.h"

namespace lumvale {

// The standard streams of a program started from a terminal lead there
// already, and a second instance never meets the first (no guard here).
void attach_parent_console() noexcept {}

bool bring_window_to_front(const std::string&) noexcept { return false; }

}  // namespace lumvale
