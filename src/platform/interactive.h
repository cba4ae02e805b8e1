// What a second start and the command-line services need of the desktop
// session: the console the program was started from, and the window of
// the instance that already runs.
#pragma once

#include <string>

namespace lumvale {

// A window program started from a console prints nowhere on Windows: when
// the standard output or error leads nowhere, they are attached to the
// console of the process that started this one (UTF-8 text shown as such,
// the console's own code page given back at exit). Streams that are
// redirected are left as they are. Nothing to do elsewhere.
void attach_parent_console() noexcept;

// Brings the visible top-level window titled `title` of another process of
// this program (a Qt window, never a message box) to the front, restoring it
// when minimised. True when one was found. Windows only; false elsewhere.
bool bring_window_to_front(const std::string& title) noexcept;

}  // namespace lumvale
