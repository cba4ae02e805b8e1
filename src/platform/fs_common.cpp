// The file operations that read the same on every system; the system's own
// steps are in fs_posix.cpp and fs_win.cpp.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/no_follow.h"

namespace fs = std::filesystem;

namespace lumvale {

void replace_file(const fs::path& from, const fs::path& to) {
    if (changing_without_links()) {
        rename_no_follow(from, to);
        return;
    }
    os::rename_over(from, to);
}

// The new content is built beside the target, `a.json` as `a.json.tmp`, so the rename stays within
// one folder and a reader of the target meets the old content or the new, not half of either.
void write_file_atomically(const fs::path& target, std::string_view content) {
    if (changing_without_links()) return write_file_no_follow(target, content);
    fs::path temp = target;
    temp += ".tmp";
    os::write_new_file(temp, content);
    try {
        os::rename_over(temp, target);
    } catch (...) {
        // The error code keeps a failed removal from throwing over the error being passed on.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void copy_file_atomically(const fs::path& source, const fs::path& target) {
    copy_file_atomically(source, target, CopyHooks{});
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target) {
    link_or_copy_atomically(source, target, CopyHooks{});
}

}  // namespace lumvale
