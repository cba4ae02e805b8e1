#include "ui/staging.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "platform/process.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// A folder without an owner this young may belong to an update that is
// about to write its owner file.
constexpr auto OWNERLESS_GRACE = std::chrono::minutes(1);

bool is_stale(const fs::path& folder) {
    std::ifstream in(folder / STAGING_OWNER_NAME);
    long pid = 0;
    if (in >> pid) return pid != current_process_id() && !process_exists(pid);
    std::error_code ec;
    const auto changed = fs::last_write_time(folder, ec);
    return !ec && fs::file_time_type::clock::now() - changed > OWNERLESS_GRACE;
}

}  // namespace

fs::path create_staging_dir(const std::string& version) {
    const fs::path folder = create_temp_dir(STAGING_PREFIX + version + "_");
    std::ofstream owner(folder / STAGING_OWNER_NAME, std::ios::binary | std::ios::trunc);
    owner << current_process_id();
    owner.close();  // a folder left without its owner goes after the grace all the same
    return folder;
}

fs::path kept_download_dir() { return fs::temp_directory_path() / KEPT_DOWNLOAD_DIR_NAME; }

void remove_stale_staging(const fs::path& temp_root) noexcept {
    try {
        std::error_code ec;
        const fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
        if (ec) return;
        const fs::path::string_type prefix = fs::path(STAGING_PREFIX).native();
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path::string_type name = it->path().filename().native();
            std::error_code type_error;
            if (name.compare(0, prefix.size(), prefix) != 0 || !it->is_directory(type_error)) continue;
            if (!is_stale(it->path())) continue;
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    } catch (...) {
        // Leftovers only take space; the next update tries again.
    }
}

}  // namespace lumvale
