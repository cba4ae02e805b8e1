#include <atomic>

#include "platform/no_follow.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {
std::atomic<bool> g_without_links{false};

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

}  // namespace lumvale
