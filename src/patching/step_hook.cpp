// The program's file step hook: nothing.
#include "patching/step_hook.h"

namespace lumvale {

void file_step_reached(std::string_view) {}

}  // namespace lumvale
