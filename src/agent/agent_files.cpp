#include "agent/agent_files.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/translation_state.h"
#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path agent_dir(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME; }
fs::path agent_log_path(const fs::path& game_dir) { return agent_dir(game_dir) / AGENT_LOG_NAME; }
fs::path agent_state_path(const fs::path& game_dir) { return agent_dir(game_dir) / AGENT_STATE_NAME; }

namespace {

// Replace every line break (LF or CR LF) with the platform's separator.
std::string with_separators(const std::string& text, Platform platform) {
    const std::string separator = line_separator(platform);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when LF follows, and that LF then adds the separator. With a CR LF
        // separator "a\r\nb" stays as it is instead of gaining a second CR; a lone CR is copied
        // through.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += separator;
        else out += text[i];
    }
    return out;
}

}  // namespace

std::string format_log_stamp(const std::tm& local_time) {
    char buffer[64];
    // A stamp with a four-digit year takes 19 characters. strftime returns 0 when the result does
    // not fit, which would give an empty string.
    size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local_time);
    return std::string(buffer, length);
}

std::string format_log_entry(const std::string& stamp, const std::string& message, Platform platform) {
    return "[" + stamp + "] " + with_separators(message, platform) + line_separator(platform);
}

std::string log_entry_now(const std::string& message, Platform platform) {
    return format_log_entry(format_log_stamp(local_time_now()), message, platform);
}

namespace {

// Appends one entry to the log file `path`, whose folder exists.
void append_log_entry(const fs::path& path, const std::string& message, Platform platform) {
    const std::string entry = log_entry_now(message, platform);
    // C stdio rather than a stream: the watch agent writes little else, and
    // the stream library's set-up would make much of it resident.
    std::FILE* out = open_c_file(path, "ab");
    if (!out) return;
    std::fwrite(entry.data(), 1, entry.size(), out);
    std::fclose(out);
}

}  // namespace

void agent_log(const fs::path& game_dir, const std::string& message, Platform platform) noexcept {
    try {
        // The agent folder only: a game folder that is gone (or not reached
        // yet) is never made again by a log line.
        std::error_code ec;
        fs::create_directory(agent_dir(game_dir), ec);
        if (ec) return;
        append_log_entry(agent_log_path(game_dir), message, platform);
    } catch (...) {
        // The log never fails its caller.
    }
}

void agent_home_log(const fs::path& home, const std::string& message, Platform platform) noexcept {
    try {
        std::error_code ec;
        fs::create_directories(home, ec);
        if (ec) return;
        append_log_entry(home / AGENT_HOME_LOG_NAME, message, platform);
    } catch (...) {
        // The log never fails its caller.
    }
}

namespace {

// Hashes through the handle already open rather than by path, so the digest belongs to the very
// file that is pinned. Reads 1 MiB at a time until a read returns 0.
std::string sha256_pinned(PinnedFile& file) {
    Sha256 digest;
    std::string buffer(1 << 20, '\0');
    while (const std::size_t got = file.read(buffer.data(), buffer.size()))
        digest.update(std::string_view(buffer.data(), got));
    return digest.hex();
}

}  // namespace

fs::path patcher_record_path(const fs::path& game_dir) { return agent_dir(game_dir) / PATCHER_RECORD_NAME; }

void record_patcher(const fs::path& game_dir, const fs::path& patcher) {
    PinnedFile file(patcher);
    // The line feed ends the line that pin_recorded_patcher reads back with getline.
    write_file_atomically(patcher_record_path(game_dir), sha256_pinned(file) + "\n");
}

std::unique_ptr<PinnedFile> pin_recorded_patcher(const fs::path& game_dir, const fs::path& patcher) {
    std::string recorded;
    {
        // A missing record is no special case: the stream fails to open, the string stays empty
        // and the length check below refuses it.
        std::ifstream in(patcher_record_path(game_dir), std::ios::binary);
        std::getline(in, recorded);
        while (!recorded.empty() && (recorded.back() == '\r' || recorded.back() == ' ')) recorded.pop_back();
    }
    // A SHA-256 digest is 64 hex digits, so an empty or cut-off record is refused before the
    // patcher is opened.
    if (recorded.size() != 64)
        throw Error("Нет записи о программе-патчере " + path_to_utf8(patcher) +
                    ": с правами администратора она не запускается");
    // Pin first, hash second, and return the same handle: if the file were hashed and then
    // reopened, it could change in between. The caller must keep the result alive for as long as
    // it relies on the check.
    auto file = std::make_unique<PinnedFile>(patcher);
    if (sha256_pinned(*file) != recorded)
        throw Error("Программа-патчер " + path_to_utf8(patcher) + " изменилась после установки перевода");
    return file;
}

TargetDigests compute_target_hashes(const fs::path& game_dir, Platform platform) {
    TargetDigests digests;
    for (const auto& [name, path] : existing_targets(game_dir, platform))
        digests.emplace_back(name, file_sha256_hex(path));
    return digests;
}

std::string format_agent_state(const std::string& version, const TargetDigests& targets, Platform platform) {
    nlohmann::ordered_json document;
    document["version"] = version;
    // Set explicitly so that a state without targets holds an empty object instead of lacking the
    // key. The ordered JSON type keeps the order of insertion, where the default one sorts keys.
    document["targets"] = nlohmann::ordered_json::object();
    for (const auto& [name, digest] : targets) document["targets"][name] = digest;
    // Non-ASCII as UTF-8; invalid bytes become U+FFFD rather than failing the write.
    std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Strings are escaped, so every raw line feed is a layout line break.
    return with_separators(text, platform);
}

void write_agent_state(const fs::path& game_dir, const std::string& version, const TargetDigests& targets,
                       Platform platform) {
    std::error_code ec;
    fs::create_directories(agent_dir(game_dir), ec);
    if (ec) throw Error("Не удалось создать папку " + path_to_utf8(agent_dir(game_dir)) + ": " + error_code_text(ec));
    write_file_atomically(agent_state_path(game_dir), format_agent_state(version, targets, platform));
}

void initialize_agent_state(const fs::path& game_dir, Platform platform) {
    if (existing_targets(game_dir, platform).empty()) return;
    // The version this folder holds (another folder may hold another one).
    write_agent_state(game_dir, folder_installed_version(game_dir, platform), compute_target_hashes(game_dir, platform),
                      platform);
}

}  // namespace lumvale
