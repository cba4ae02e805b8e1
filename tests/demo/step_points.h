// The demo build's stops and holds at named points of an update or an
// uninstall (see step_points.cpp).
#pragma once

#include <string_view>

namespace lumvale::demo {

// Ends the process or holds it when `point` is the one the environment names.
void point_reached(std::string_view point);

// The update worker has reached `stage` (screen_capture.cpp: the demo's
// window may close then).
void stage_reached(std::string_view stage);

}  // namespace lumvale::demo
