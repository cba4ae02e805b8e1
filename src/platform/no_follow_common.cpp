/*
 * Turns whole paths into operations on held folders. Renames, removals, copies and writes split a
 * path into its folder and its last name, open the folder as a HeldFolder, which refuses links on
 * the way, and hand the bare name to that object's method. The folders stay open until the
 * function returns. Making a folder chain repeats this once per missing level. An atomic flag
 * shared by the whole process is set and read beside them.
 */
#include <atomic>

#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {
std::atomic<bool> g_without_links{false};

// Any ".." is settled by text before a folder is opened: "/a/b/../c.txt" gives "/a".
fs::path folder_of(const fs::path& path) { return absolute_path(path).lexically_normal().parent_path(); }
}  // namespace

void change_without_links(bool on) { g_without_links = on; }
bool changing_without_links() { return g_without_links; }

void rename_no_follow(const fs::path& from, const fs::path& to) {
    const HeldFolder source(folder_of(from));
    const HeldFolder destination(folder_of(to));
    source.move_over(from.filename(), destination, to.filename());
}

void remove_no_follow(const fs::path& path) {
    HeldFolder folder(folder_of(path));
    if (!folder.remove(path.filename())) throw Error("Не удалось удалить " + path_to_utf8(path));
}

void copy_no_follow(const fs::path& source, const fs::path& target, const CopyHooks& hooks, bool second_name) {
    const HeldFolder from(folder_of(source));
    const HeldFolder to(folder_of(target));
    from.copy_to(source.filename(), to, target.filename(), hooks, second_name);
}

void write_file_no_follow(const fs::path& target, std::string_view content) {
    const HeldFolder to(folder_of(target));
    to.write_file(target.filename(), content);
}

void make_folders_no_follow(const fs::path& path) {
    fs::path existing = absolute_path(path).lexically_normal();
    if (!existing.has_filename() && existing.has_relative_path()) existing = existing.parent_path();  // "…/fonts/"
    std::vector<fs::path> missing;
    // Collected deepest first: with only "/a" present, "/a/b/c" leaves missing = {c, b} and
    // existing = "/a".
    while (!entry_exists(existing) && existing.has_relative_path()) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    fs::path current = existing;
    // Nothing missing: the folder is still reached through no link.
    if (missing.empty()) const HeldFolder held(current);
    // Backwards, so that parents come before children.
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        const HeldFolder parent(current);
        parent.make_folder(*part);
        current /= *part;
    }
}

}  // namespace lumvale
