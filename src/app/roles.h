// The roles of this build, and who they run as.
#pragma once

#include <memory>

#include "agent/elevation.h"
#include "app/app.h"

namespace lumvale {

// Whether this run is an elevated twin: told a user's agent home
// (--agent-home) and holding administrator rights. The one place that asks;
// main asks once and hands the answer on.
RunAs run_as(const Options& options);

// The roles of this build, for a run as `run_as`.
std::unique_ptr<Roles> system_roles(RunAs run_as);

}  // namespace lumvale
