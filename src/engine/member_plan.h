// Which members of a release an update needs, as its signed index lists
// them: the patch descriptions of the targets that do not already hold the
// translation made from that very description, and the extra files whose
// bytes the game folder does not already hold.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "release/release_index.h"

namespace lumvale {

struct MemberPlan {
    std::string root;                  // the release folder inside the archive ("", "patch/", "<top>/")
    std::vector<std::string> members;  // to fetch, in index order
    std::vector<std::string> keep;     // targets left as they are
};

// The release folder inside the archive, as patch_root finds it in the
// unpacked tree.
std::string index_release_root(const ReleaseIndex& index);

// Throws IndexFallback when the index lacks a patch description of the
// platform's table (the whole archive then says what is wrong).
MemberPlan plan_members(const ReleaseIndex& index, const std::filesystem::path& game_dir,
                        Platform platform = host_platform());

}  // namespace lumvale
