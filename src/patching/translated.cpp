#include "patching/translated.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "patching/layout.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

EVP_MD_CTX* md(void* context) { return static_cast<EVP_MD_CTX*>(context); }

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

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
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


Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(md(context_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md(context_));
        throw Error("Сбой SHA-256");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(md(context_)); }

void Sha256Stream::update(std::string_view block) {
    if (!block.empty() && EVP_DigestUpdate(md(context_), block.data(), block.size()) != 1) throw Error("Сбой SHA-256");
}

std::string Sha256Stream::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md(context_), digest, &length) != 1) throw Error("Сбой SHA-256");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

InstalledFile describe_file(const std::string& name, const fs::path& path, const std::string& sha256) {
    const FileStamp stamp = stamp_of(path);
    return InstalledFile{name, stamp.size, ticks(stamp.mtime), sha256};
}

InstalledFile digest_file(const std::string& name, const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_read(path, errno);
    Sha256Stream digest;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        errno = 0;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        if (in.eof()) break;
        if (!in) fail_read(path, errno);
    }
    return describe_file(name, path, digest.hex());
}

fs::path translated_record_path(const fs::path& game_dir) {
    return game_dir / AGENT_DIR_NAME / TRANSLATED_RECORD_NAME;
}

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
        text += file.name + " " + std::to_string(file.size) + " " + std::to_string(file.mtime) + " " + file.sha256 +
                "\n";
    const fs::path path = translated_record_path(game_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(system_error_text("Не удалось создать папку", path.parent_path(), ec.value()));
    write_file_atomically(path, text);
}

std::vector<TargetCheck> check_targets(const fs::path& game_dir, Platform platform) {
    const std::vector<PatchTarget> targets = platform_targets(game_dir, platform).targets;
    const InstalledRecord record = read_translated_record(game_dir);
    std::vector<TargetCheck> checks(targets.size());

    // The root target: its record, else its marker.
    const PatchTarget& root = targets.front();
    TargetCheck& root_check = checks.front();
    if (entry_exists(root.target)) {
        if (matches_record(record, root.name, root.target)) {
            root_check = {TargetContent::Translated, true};
        } else {
            const std::optional<bool> marker = root_is_translated(game_dir, platform);
            if (!marker) fail_read(root.target, EIO);
            root_check = {*marker ? TargetContent::Translated : TargetContent::GameFile, false};
        }
    }
    // A root that carries the marker without matching the record was
    // installed by something that kept no record: the record is out of date.
    const bool record_current = !record.empty() && !(root_check.content == TargetContent::Translated &&
                                                     !root_check.by_record);

    for (std::size_t i = 1; i < targets.size(); ++i) {
        const PatchTarget& row = targets[i];
        if (!entry_exists(row.target)) continue;  // Missing
        if (matches_record(record, row.name, row.target)) {
            checks[i] = {TargetContent::Translated, true};
        } else if (record_current) {
            // Every file the program has put here since it keeps a record
            // is in it: this one is the game's.
            checks[i] = {TargetContent::GameFile, true};
        } else {
            // No usable record: the targets were installed together with
            // the root, so they follow its marker. Without a root to tell,
            // the target counts as ours (its backup is not thrown away). A
            // target with a backup that carries the marker itself is ours
            // whatever the root says: a game update may have replaced the
            // root alone. (A game never translated has no backups, so its
            // first update reads no file for this.)
            bool translated = root_check.content != TargetContent::GameFile;
            if (!translated && entry_exists(row.backup)) {
                const std::optional<bool> marker = file_holds_marker(row.target);
                if (!marker) fail_read(row.target, EIO);
                translated = *marker;
            }
            checks[i] = {translated ? TargetContent::Translated : TargetContent::GameFile, false};
        }
    }
    return checks;
}

}  // namespace lumvale
