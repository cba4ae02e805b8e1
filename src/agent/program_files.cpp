#include "agent/program_files.h"

#include <system_error>

#include "agent/self_delete.h"
#include "platform/fs.h"

namespace lumvale {

void remove_switch_leftovers(const std::filesystem::path& copy, Platform platform) noexcept {
    for (const char* suffix : {SWITCH_STAGED_SUFFIX, SWITCH_ASIDE_SUFFIX}) {
        std::filesystem::path sibling = copy;
        sibling += suffix;
        if (!entry_exists(sibling)) continue;
        std::error_code ec;
        if (!std::filesystem::remove(sibling, ec) || ec) schedule_self_delete(platform, sibling);
    }
}

}  // namespace lumvale
