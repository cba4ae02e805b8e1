#include "agent/failure_log.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "agent/agent_files.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path failure_log_path(const fs::path& game_dir) { return agent_dir(game_dir) / FAILURE_LOG_NAME; }

std::string append_bounded(const std::string& log, const std::string& entry, std::size_t limit) {
    if (entry.size() >= limit) {
        std::size_t cut = limit;
        // Never inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
        return entry.substr(0, cut);
    }
    if (log.size() + entry.size() <= limit) return log + entry;
    // The first entry that starts at or after the bytes that must go.
    const std::size_t excess = log.size() + entry.size() - limit;
    std::size_t start = excess == 0 ? 0 : log.find("\n[", excess - 1);
    start = start == std::string::npos ? log.size() : start + 1;
    return log.substr(start) + entry;
}

void log_failure(const fs::path& game_dir, const std::string& message, Platform platform) noexcept {
    try {
        const fs::path folder = agent_dir(game_dir);
        const fs::path path = failure_log_path(game_dir);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(game_dir, ec))) return;
        fs::create_directory(folder, ec);
        if (ec || is_link(folder) || is_link(path)) return;
        std::string old;
        if (std::ifstream in(path, std::ios::binary); in) {
            old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string entry = log_entry_now(message, platform);
        // Replaced whole, through a sibling: a link put in its place meanwhile
        // is replaced, never written through.
        write_file_atomically(path, append_bounded(old, entry));
    } catch (...) {
        // The log never fails its caller.
    }
}

}  // namespace lumvale
