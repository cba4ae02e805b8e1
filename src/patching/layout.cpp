/*
 * Turns a game folder and a platform into the concrete paths of data files, backups and launchers,
 * and tells whether a data file carries the translation marker. Two constant tables hold the
 * targets relative to the game folder; platform_targets makes them absolute, and the presence
 * test, the root lookup and the list of existing targets start from its result. The cached marker
 * query compares a file's stamp with a table shared by the whole process under one mutex, and
 * scans the file only when no entry matches.
 */
#include "patching/layout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#if !defined(__GLIBC__) && !defined(__APPLE__)
#include <functional>
#endif

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

struct Row {
    const char* name;
    const char* target;
    const char* backup;
};

// The ch_sel row has to stay first in both tables: root_target takes the front entry, and the
// patch build treats index 0 as the target that must exist.
constexpr Row WIN_ROWS[] = {
    {"ch_sel", "data.win", "data.orig.win"},
    {"ch1", "chapter1_windows/data.win", "chapter1_windows/data.orig.win"},
    {"ch3", "chapter3_windows/data.win", "chapter3_windows/data.orig.win"},
    {"ch4", "chapter4_windows/data.win", "chapter4_windows/data.orig.win"},
};

constexpr Row MAC_ROWS[] = {
    {"ch_sel", "game.ios", "game.orig.ios"},
    {"ch3", "chapter3_mac/game.ios", "chapter3_mac/game.orig.ios"},
    {"ch4", "chapter4_mac/game.ios", "chapter4_mac/game.orig.ios"},
};

bool is_mac(Platform platform) { return platform == Platform::Mac; }

fs::path absolute_dir(const fs::path& game_dir) { return absolute_path(game_dir); }

// sizeof counts the terminating NUL, which a data file need not hold after the marker, so it is
// taken off: 27 bytes remain.
constexpr std::size_t MARKER_LENGTH = sizeof(AGENT_TRANSLATION_MARKER) - 1;
// 256 KiB reads search as fast as larger ones and keep the watch agent's
// peak small when it reads a running game's data file.
constexpr std::size_t SEARCH_CHUNK = 1 << 18;

const char* find_marker(const char* begin, const char* end) {
#if defined(__GLIBC__) || defined(__APPLE__)
    return static_cast<const char*>(
        ::memmem(begin, static_cast<std::size_t>(end - begin), AGENT_TRANSLATION_MARKER, MARKER_LENGTH));
#else
    // Static, so the skip table is built once and not again for each chunk.
    static const std::boyer_moore_horspool_searcher searcher(AGENT_TRANSLATION_MARKER,
                                                             AGENT_TRANSLATION_MARKER + MARKER_LENGTH);
    // std::search reports a miss as `end`; it becomes null here so that both branches answer
    // alike.
    const char* found = std::search(begin, end, searcher);
    return found == end ? nullptr : found;
#endif
}

}  // namespace

// Streams the file in chunks, keeping the marker's length minus one byte of
// each chunk in front of the next, so a marker across a border is found.
std::optional<bool> file_holds_marker(const fs::path& path) {
    std::FILE* file = open_c_file(path, "rb");
    if (!file) return std::nullopt;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(file, &std::fclose);
    // The reads already come in large blocks into our own buffer, so stdio needs none. This must
    // precede the first read.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // Left uninitialised: the agent reads small files too, and a zero-filled
    // buffer would make every page of it resident.
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(MARKER_LENGTH - 1 + SEARCH_CHUNK);
    std::size_t carried = 0;
    for (;;) {
        std::size_t got = std::fread(buffer.get() + carried, 1, SEARCH_CHUNK, file);
        // Only a read of zero bytes ends the loop; a short one is searched like a full one. Zero
        // means end of file or an error, and an error must not pass for "no marker".
        if (got == 0) {
            if (std::ferror(file)) return std::nullopt;
            return false;
        }
        const char* begin = buffer.get();
        const char* end = begin + carried + got;
        if (find_marker(begin, end)) return true;
        // At most 26 bytes are carried, too few to hold a whole marker. If a chunk ends 10 bytes
        // into one, those 10 are kept and the next read supplies the other 17. The minimum covers
        // tiny reads: after 5 bytes, 5 are carried.
        carried = std::min<std::size_t>(MARKER_LENGTH - 1, static_cast<std::size_t>(end - begin));
        // The ranges can overlap after a short read: with 30 bytes held, 26 move from offset 4 to
        // 0, which memcpy may not do.
        std::memmove(buffer.get(), end - carried, carried);
    }
}

namespace {

// The last answer per file, by its size and modification time: the watch
// agent asks at every pass while the game runs, and a data file is read
// again only when it changes. A handful of entries (one per patch target).
struct MarkerEntry {
    long long mtime_ns = 0;
    std::uintmax_t size = 0;
    bool value = false;
};

struct MarkerCache {
    std::mutex lock;
    std::map<std::string, MarkerEntry> entries;
};

MarkerCache& marker_cache() {
    static MarkerCache cache;
    return cache;
}

}  // namespace

std::string platform_id(Platform platform) { return is_mac(platform) ? "mac" : "win"; }

PlatformTargets platform_targets(const fs::path& game_dir, Platform platform) {
    const fs::path dir = absolute_dir(game_dir);
    PlatformTargets result;
    auto add = [&](const Row& row) {
        result.targets.push_back(PatchTarget{row.name, dir / fs::path(row.target).make_preferred(),
                                             dir / fs::path(row.backup).make_preferred()});
    };
    if (is_mac(platform)) {
        for (const Row& row : MAC_ROWS) add(row);
        result.patch_filename = "data.mac.json";
        result.output_suffix = ".ios";
    } else {
        for (const Row& row : WIN_ROWS) add(row);
        result.patch_filename = "data.win.json";
        result.output_suffix = ".win";
    }
    return result;
}

std::vector<std::pair<std::string, fs::path>> existing_targets(const fs::path& game_dir, Platform platform) {
    std::vector<std::pair<std::string, fs::path>> result;
    for (const auto& row : platform_targets(game_dir, platform).targets)
        if (entry_exists(row.target)) result.emplace_back(row.name, row.target);
    return result;
}

fs::path game_launcher(const fs::path& game_dir, Platform platform) {
    const fs::path dir = absolute_dir(game_dir);
    return is_mac(platform) ? dir / ".." / "MacOS" / "DELTARUNE" : dir / GAME_LAUNCHER_NAME;
}

fs::path moved_launcher(const fs::path& game_dir, Platform platform) {
    const fs::path dir = absolute_dir(game_dir);
    return is_mac(platform) ? dir / "DELTARUNE_original" : dir / ORIGINAL_LAUNCHER_NAME;
}

bool game_present(const fs::path& game_dir, Platform platform) {
    std::error_code error;
    // The error_code form makes a missing or unreadable folder answer false instead of throwing.
    if (!fs::is_directory(game_dir, error)) return false;
    for (const auto& row : platform_targets(game_dir, platform).targets)
        if (entry_exists(row.target)) return true;
    if (entry_exists(game_launcher(game_dir, platform))) return true;
    return entry_exists(moved_launcher(game_dir, platform));
}

fs::path root_target(const fs::path& game_dir, Platform platform) {
    return platform_targets(game_dir, platform).targets.front().target;
}

std::optional<bool> file_holds_marker_cached(const fs::path& path) {
    // Stamped before the scan: if the file changes meanwhile, the answer is stored under the old
    // stamp, and the next call sees a different one and reads again.
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    const long long mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(stamp->mtime.time_since_epoch()).count();
    const std::string key = path_to_utf8(path);

    MarkerCache& cache = marker_cache();
    // Held through the scan too, so threads asking about the same file read it once, while queries
    // for other files wait.
    std::lock_guard<std::mutex> hold(cache.lock);
    const auto known = cache.entries.find(key);
    if (known != cache.entries.end() && known->second.mtime_ns == mtime_ns && known->second.size == stamp->size)
        return known->second.value;
    const std::optional<bool> found = file_holds_marker(path);
    // A failed read is not stored, so the next call tries again.
    if (!found) return std::nullopt;
    if (cache.entries.size() >= 64) cache.entries.clear();  // never more than a few in practice
    cache.entries[key] = MarkerEntry{mtime_ns, stamp->size, *found};
    return found;
}

std::optional<bool> root_is_translated(const fs::path& game_dir, Platform platform) {
    return file_holds_marker_cached(root_target(game_dir, platform));
}

std::vector<std::string> game_process_names(Platform platform) {
    if (is_mac(platform)) return {"DELTARUNE"};
    // Both names count, since the game's own launcher runs under the second while the program
    // stands in for it.
    return {GAME_LAUNCHER_NAME, ORIGINAL_LAUNCHER_NAME};
}

std::vector<std::string> translation_files(Platform platform) {
    return {TRANSLATION_DATA_NAME, TRANSLATION_VERSION_NAME, is_mac(platform) ? "update" : UPDATE_CLIENT_NAME};
}

}  // namespace lumvale
