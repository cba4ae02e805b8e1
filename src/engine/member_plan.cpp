/*
 * Compares a release's index with the game folder and lists the members still to be fetched,
 * changing nothing on the disk. The release root is found first, since member names are built from
 * it or cut by it. Two passes then collect names into one set: patch descriptions by the
 * platform's target table, and extra files by their size and digest. A last pass over the index
 * turns the set into the ordered list.
 */
#include "engine/member_plan.h"

#include <optional>
#include <set>
#include <system_error>

#include "patching/layout.h"
#include "patching/sources.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "release/member_fetch.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Where a member of the copy trees goes in the game folder ('/' between
// names), or nothing for a member that is not installed on this platform.
std::optional<std::string> game_relative(const std::string& inside, Platform platform) {
    const bool mac = platform == Platform::Mac;
    if (inside == std::string("copy/") + TRANSLATION_DATA_NAME) return std::string(TRANSLATION_DATA_NAME);
    // An empty folder marks a tree that is not installed on the platform. So
    // "copy/chapter3/a/b.txt" becomes "chapter3_mac/a/b.txt" on Mac and "chapter3_windows/a/b.txt"
    // elsewhere, while "copy/chapter1/a.txt" gives nothing on Mac.
    const std::vector<std::pair<std::string, std::string>> trees = {
        {"copy/chapter1/", mac ? "" : "chapter1_windows/"},
        {"copy/chapter3/", mac ? "chapter3_mac/" : "chapter3_windows/"},
        {"copy/chapter4/", mac ? "chapter4_mac/" : "chapter4_windows/"},
    };
    for (const auto& [tree, folder] : trees) {
        // A name equal to the tree itself is skipped as well: it would leave no path below the
        // folder.
        if (!starts_with(inside, tree) || inside.size() == tree.size()) continue;
        if (folder.empty()) return std::nullopt;
        return folder + inside.substr(tree.size());
    }
    return std::nullopt;
}

}  // namespace

// Gathers the distinct first-level names, folders with a trailing slash so that a lone file is not
// taken for a folder. A "patch" folder wins; otherwise a single top folder counts if something
// lies under its "ch_sel/". "rel/ch_sel/x" with "__MACOSX/y" gives "rel/", because "__MACOSX" is
// not counted.
std::string index_release_root(const ReleaseIndex& index) {
    std::set<std::string> tops;
    bool has_patch = false;
    for (const IndexMember& member : index.members) {
        const std::size_t slash = member.name.find('/');
        const std::string top = member.name.substr(0, slash);
        if (top == "patch" && slash != std::string::npos) has_patch = true;
        if (top != "__MACOSX") tops.insert(slash == std::string::npos ? member.name : top + "/");
    }
    if (has_patch) return "patch/";
    if (tops.size() == 1 && tops.begin()->back() == '/') {
        const std::string top = *tops.begin();
        for (const IndexMember& member : index.members)
            if (starts_with(member.name, top + "ch_sel/")) return top;
    }
    return "";
}

MemberPlan plan_members(const ReleaseIndex& index, const fs::path& game_dir, Platform platform) {
    MemberPlan plan;
    plan.root = index_release_root(index);
    const PlatformTargets table = platform_targets(game_dir, platform);
    std::set<std::string> wanted;
    for (const PatchTarget& row : table.targets) {
        const std::string name = plan.root + row.name + "/" + table.patch_filename;
        const IndexMember* description = index.find(name);
        if (!description) throw IndexFallback("В индексе выпуска нет файла " + name);
        // A target is kept only if it exists and made_from accepts this description's digest for
        // it; failing either, the description is fetched.
        if (entry_exists(row.target) && made_from(game_dir, row.name, row.target, hex_encode(description->sha256))) {
            plan.keep.push_back(row.name);
        } else {
            wanted.insert(name);
        }
    }
    for (const IndexMember& member : index.members) {
        if (!starts_with(member.name, plan.root)) continue;
        const std::optional<std::string> relative = game_relative(member.name.substr(plan.root.size()), platform);
        if (!relative) continue;
        const fs::path in_game = game_dir / path_from_utf8(*relative);
        std::error_code error;
        if (member.name.back() == '/') {
            // symlink_status does not follow links, so a link to a folder does not count as the
            // folder.
            if (!fs::is_directory(fs::symlink_status(in_game, error))) wanted.insert(member.name);
            continue;
        }
        // The game folder's file itself, whatever any record says of it.
        bool same = false;
        // The size is compared first, so a file is hashed only when its size already matches. Any
        // error on the way leaves `same` false, and the member is fetched again.
        if (fs::is_regular_file(fs::symlink_status(in_game, error)) && fs::file_size(in_game, error) == member.size &&
            !error) {
            try {
                same = file_sha256(in_game) == member.sha256;
            } catch (const std::exception&) {
                same = false;
            }
        }
        if (!same) wanted.insert(member.name);
    }
    // The set is sorted by name, so walking the index again is what restores index order.
    for (const IndexMember& member : index.members)
        if (wanted.count(member.name)) plan.members.push_back(member.name);
    return plan;
}

}  // namespace lumvale
