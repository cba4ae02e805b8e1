#include "engine/staging.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "patching/layout.h"
#include "platform/error.h"
#include "platform/folder_rights.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "release/kept_download.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// A folder without an owner this young may belong to an update that is
// about to write its owner file.
constexpr auto OWNERLESS_GRACE = std::chrono::minutes(1);

// The owner file's process id; nullopt when there is none to read. Only a
// regular file is opened, never blocking: another account may have put a
// FIFO or a link of that name in a shared temporary folder.
std::optional<long> owner_pid(const fs::path& folder) {
    try {
        PinnedFile file(folder / STAGING_OWNER_NAME);
        char text[32];
        const std::size_t got = file.read_at(0, text, sizeof text - 1);
        std::size_t digits = 0;
        while (digits < got && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0 || digits > 18) return std::nullopt;
        return std::stol(std::string(text, digits));
    } catch (...) {
        return std::nullopt;
    }
}

bool is_stale(const fs::path& folder) {
    if (const std::optional<long> pid = owner_pid(folder)) return *pid != current_process_id() && !process_exists(*pid);
    std::error_code ec;
    const auto changed = fs::last_write_time(folder, ec);
    return !ec && fs::file_time_type::clock::now() - changed > OWNERLESS_GRACE;
}

}  // namespace

std::string staging_name_part(const std::string& version) {
    std::string part;
    for (char c : version.substr(0, STAGING_VERSION_LIMIT)) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                           c == '-' || c == '_';
        part += plain ? c : '_';
    }
    return part.empty() ? "0" : part;
}

fs::path create_staging_dir(const std::string& version) {
    const fs::path folder = create_temp_dir(STAGING_PREFIX + staging_name_part(version) + "_");
    std::ofstream owner(folder / STAGING_OWNER_NAME, std::ios::binary | std::ios::trunc);
    owner << current_process_id();
    owner.close();  // a folder left without its owner goes after the grace all the same
    return folder;
}

fs::path create_private_staging_dir(const fs::path& game_dir, const std::string& version) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // The version comes from the settings file: one plain name, never a path.
    const std::string part = staging_name_part(version);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = STAGING_PREFIX + part + "_";
        for (int i = 0; i < 10; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
        std::error_code ec;
        if (fs::symlink_status(game_dir / AGENT_DIR_NAME / name, ec).type() != fs::file_type::not_found) continue;
        create_folders_no_follow(game_dir, {AGENT_DIR_NAME, name});
        const fs::path folder = game_dir / AGENT_DIR_NAME / name;
        NoFollowFile owner(game_dir, {AGENT_DIR_NAME, name, STAGING_OWNER_NAME});
        const std::string pid = std::to_string(current_process_id());
        owner.write(pid.data(), pid.size());
        owner.close();
        return folder;
    }
    throw Error("Не удалось создать папку в " + path_to_utf8(game_dir / AGENT_DIR_NAME));
}

fs::path kept_download_dir() { return fs::temp_directory_path() / KEPT_DOWNLOAD_DIR_NAME; }

KeptDownloadClaim claim_kept_download(const fs::path& staging, bool elevated) {
    if (!elevated) {
        // The lock file sits beside the folder, which may come and go.
        fs::path shared = kept_download_dir();
        // The temporary folder may be shared with other accounts (/tmp): a
        // folder of that name another account made, or may enter, could have
        // its archive swapped at any time, so the run keeps its own instead.
        if (auto lock = FileLock::try_lock(fs::path(shared).concat(".lock")))
            if (claim_private_folder(shared)) return {std::move(shared), std::move(lock)};
    }
    return {staging / KEPT_DOWNLOAD_DIR_NAME, nullptr};
}

void remove_superseded_kept_download(const std::string& url) noexcept {
    try {
        const fs::path shared = kept_download_dir();
        if (!entry_exists(shared) || !claim_private_folder(shared)) return;
        const auto lock = FileLock::try_lock(fs::path(shared).concat(".lock"));
        if (!lock) return;
        const std::optional<KeptRecord> record = read_kept_record(shared);
        if (record && record->url != url) remove_kept_download(shared);
    } catch (...) {
        // Only space: the next download replaces it all the same.
    }
}

void remove_user_kept_download() noexcept {
    try {
        const fs::path shared = kept_download_dir();
        // Only this user's own folder: one another account made stays its.
        if (!entry_exists(shared) || !claim_private_folder(shared)) return;
        const auto lock = FileLock::try_lock(fs::path(shared).concat(".lock"));
        if (lock) remove_kept_download(shared);
    } catch (...) {
        // Only space; it goes after a week all the same.
    }
}

void remove_stale_leftovers(const fs::path& game_dir, bool elevated) noexcept {
    try {
        const fs::path private_root = game_dir / AGENT_DIR_NAME;
        if (!is_link(private_root) && entry_exists(private_root)) remove_stale_staging(private_root);
        if (!elevated) remove_stale_staging();
    } catch (...) {
        // Leftovers only take space; the next start tries again.
    }
}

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
            // A link or junction of that name goes as itself; what it names is never entered.
            remove_tree(it->path());
        }
    } catch (...) {
        // Leftovers only take space; the next update tries again.
    }
}

}  // namespace lumvale
