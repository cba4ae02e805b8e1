#include "patching/translated.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "patching/layout.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

[[noreturn]] void fail_read(const fs::path& path, int error) {
    throw Error("Не удалось прочитать " + path_to_utf8(path) + ": " +
                std::generic_category().message(error ? error : EIO));
}

// A described file must be readable; the record keeps its time in file clock ticks.
FileStamp stamp_of(const fs::path& path) {
    if (const std::optional<FileStamp> stamp = file_stamp(path)) return *stamp;
    std::error_code ec;
    (void)fs::file_size(path, ec);  // only for the reason
    throw Error(system_error_text("Не удалось прочитать", path, ec ? ec.value() : EIO));
}

long long ticks(fs::file_time_type time) { return static_cast<long long>(time.time_since_epoch().count()); }

bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool matches_record(const InstalledRecord& record, const std::string& name, const fs::path& path) {
    const FileStamp stamp = stamp_of(path);
    bool same_size = false;
    for (const InstalledFile& file : record) {
        if (file.name != name || file.size != stamp.size) continue;
        if (file.mtime == ticks(stamp.mtime)) return true;
        same_size = true;
    }
    if (!same_size) return false;
    const std::string digest = digest_file(name, path).sha256;
    for (const InstalledFile& file : record)
        if (file.name == name && file.size == stamp.size && file.sha256 == digest) return true;
    return false;
}

InstalledFile describe_file(const std::string& name, const fs::path& path, const std::string& sha256) {
    const FileStamp stamp = stamp_of(path);
    return InstalledFile{name, stamp.size, ticks(stamp.mtime), sha256};
}

InstalledFile digest_file(const std::string& name, const fs::path& path) {
    return describe_file(name, path, file_sha256_hex(path));
}

fs::path translated_record_path(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME / TRANSLATED_RECORD_NAME; }

InstalledRecord read_translated_record(const fs::path& game_dir) {
    InstalledRecord record;
    std::ifstream in(translated_record_path(game_dir), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        InstalledFile file;
        if (fields >> file.name >> file.size >> file.mtime >> file.sha256 && is_hex_digest(file.sha256))
            record.push_back(std::move(file));
    }
    return record;
}

void write_translated_record(const fs::path& game_dir, const InstalledRecord& record) {
    std::string text;
    for (const InstalledFile& file : record)
        text +=
            file.name + " " + std::to_string(file.size) + " " + std::to_string(file.mtime) + " " + file.sha256 + "\n";
    const fs::path path = translated_record_path(game_dir);
    if (changing_without_links()) {
        make_folders_no_follow(path.parent_path());  // an elevated twin: through no link
    } else {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error(system_error_text("Не удалось создать папку", path.parent_path(), ec.value()));
    }
    write_file_atomically(path, text);
}

std::vector<TargetCheck> check_targets(const fs::path& game_dir, Platform platform) {
    const std::vector<PatchTarget> targets = platform_targets(game_dir, platform).targets;
    const InstalledRecord record = read_translated_record(game_dir);
    std::vector<TargetCheck> checks(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const PatchTarget& row = targets[i];
        if (!entry_exists(row.target)) continue;  // Missing
        if (matches_record(record, row.name, row.target)) {
            checks[i] = {TargetContent::Translated, true};
            continue;
        }
        // Not in the record: none kept (an older build installed), or one cut
        // short or out of date. The game's own data files never carry the
        // marker, so the target's own bytes decide, never the record's
        // silence or another target: a marked file is ours and its backup is
        // the game's file; an unmarked one is the game's (a game update may
        // have replaced some chapters and kept the others).
        const std::optional<bool> marker = file_holds_marker(row.target);
        if (!marker) fail_read(row.target, EIO);
        checks[i] = {*marker ? TargetContent::Translated : TargetContent::GameFile, false};
    }
    return checks;
}

bool recorded_as_is(const InstalledRecord& record, const std::string& name, std::uintmax_t size, long long mtime) {
    for (const InstalledFile& file : record)
        if (file.name == name && file.size == size && file.mtime == mtime) return true;
    return false;
}

}  // namespace lumvale
