/*
 * Tells whether a game file already holds the translation made from a given patch description, by
 * joining two records. made_from looks the description's digest up in the text record read and
 * written here, asks recorded_translation which known translated file the target holds now, and
 * compares the two digests. A missing target or a malformed line therefore counts as no match.
 */
#include "patching/sources.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

// Upper-case digits are refused because digests are compared as plain strings, where "AB" differs
// from "ab".
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

fs::path sources_record_path(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME / SOURCES_RECORD_NAME; }

SourcesRecord read_sources_record(const fs::path& game_dir) {
    SourcesRecord record;
    std::ifstream in(sources_record_path(game_dir), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        TranslatedSource entry;
        std::string rest;
        // Reading into rest has to fail: a line with a fourth field is dropped whole, like one
        // with fewer than three.
        if (fields >> entry.name >> entry.description_sha256 >> entry.translated_sha256 && !(fields >> rest) &&
            is_hex_digest(entry.description_sha256) && is_hex_digest(entry.translated_sha256))
            record.push_back(std::move(entry));
    }
    return record;
}

void write_sources_record(const fs::path& game_dir, const SourcesRecord& record) {
    std::string text;
    // Names must hold no whitespace, since reading splits on it: "a b" would come back as four
    // fields and be skipped.
    for (const TranslatedSource& entry : record)
        text += entry.name + " " + entry.description_sha256 + " " + entry.translated_sha256 + "\n";
    const fs::path path = sources_record_path(game_dir);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    write_file_atomically(path, text);
}

std::string recorded_translation(const fs::path& game_dir, const std::string& name, const fs::path& target) {
    const std::optional<FileStamp> stamp = file_stamp(target);
    if (!stamp) return {};
    const long long mtime = static_cast<long long>(stamp->mtime.time_since_epoch().count());
    const InstalledRecord record = read_translated_record(game_dir);
    bool same_size = false;
    for (const InstalledFile& file : record) {
        // The search goes on past a mismatch, so several entries may share a name.
        if (file.name != name || file.size != stamp->size) continue;
        if (file.mtime == mtime) return file.sha256;
        same_size = true;
    }
    if (!same_size) return {};
    // Reached only when the size matches but no time does, as after a copy that reset the time;
    // the content then decides.
    const std::string digest = file_sha256_hex(target);
    for (const InstalledFile& file : record)
        if (file.name == name && file.size == stamp->size && file.sha256 == digest) return digest;
    return {};
}

bool made_from(const fs::path& game_dir, const std::string& name, const fs::path& target,
               const std::string& description_sha256) {
    const SourcesRecord sources = read_sources_record(game_dir);
    const auto entry = std::find_if(sources.begin(), sources.end(), [&](const TranslatedSource& source) {
        return source.name == name && source.description_sha256 == description_sha256;
    });
    // Checked first, so a changed description costs no hashing of the target.
    if (entry == sources.end()) return false;
    const std::string translated = recorded_translation(game_dir, name, target);
    return !translated.empty() && translated == entry->translated_sha256;
}

}  // namespace lumvale
