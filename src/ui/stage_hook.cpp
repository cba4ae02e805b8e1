// The program's stage hook: nothing. It is alone in its file so that a test
// program's own definition takes its place at link time.
#include "ui/workflow_state.h"

namespace lumvale {

void workflow_stage_reached(const WorkflowState&, std::string_view) {}

}  // namespace lumvale
