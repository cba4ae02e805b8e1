// Alone in its file: the demo build's newer twin links a definition of its
// own in place of this one (tests/demo).
#include "lumvale/build_config.h"
#include "release/build_statement.h"

namespace lumvale {

std::uint64_t running_program_build() { return build::PROGRAM_BUILD; }

}  // namespace lumvale
