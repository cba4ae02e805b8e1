// Names of the files a switch to a new build of the program leaves beside
// its copies, so the agent home's clean-up and the uninstaller know them.
#pragma once

#include <filesystem>

#include "platform/platform.h"

namespace lumvale {

inline constexpr char SWITCH_STAGED_SUFFIX[] = ".lumvale-new";      // a new build flushed beside a copy
inline constexpr char SWITCH_ASIDE_SUFFIX[] = ".lumvale-prev";      // Windows: a replaced copy still running
inline constexpr char PROGRAM_RECORD_NAME[] = "program_build.txt";  // agent folder and agent home
inline constexpr char PROGRAM_CHECK_NAME[] = "program_check.txt";   // agent home: Unix time of the last look
// Beside the patcher: the signed statement it came with. Its digest is then
// the pin elevated runs check, never the file's own.
inline constexpr char PATCHER_BUILD_NAME[] = "patcher_build.txt";

// Removes what switches left beside `copy`: its flushed sibling and the old
// build set aside (one still running on Windows goes at the next restart).
// Never fails.
void remove_switch_leftovers(const std::filesystem::path& copy, Platform platform = host_platform()) noexcept;

}  // namespace lumvale
