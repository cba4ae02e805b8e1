// The program's stage hook: nothing. It is alone in its file so that a test
// program's own definition takes its place at link time.
#include "engine/update_run.h"

namespace lumvale {

void engine_stage_reached(const UpdateRun&, Stage) {}

}  // namespace lumvale
