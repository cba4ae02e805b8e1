// The compiled-in resource bundle (icon and preview picture).
#pragma once

namespace lumvale {

// Registers the bundle with Qt; call once at start-up, before any role runs.
// Safe to call again.
void register_ui_resources();

}  // namespace lumvale
