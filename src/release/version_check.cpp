/*
 * Finds the newest released version from a server's signed versions list and remembers what was
 * accepted. check_latest fetches the verified text, parses it, passes it to accept_list and only
 * then caches the newest version. accept_list compares the list's serial and digest with the
 * record kept for that URL, so an older list with a valid signature is still refused. Two small
 * text files beside the updater's ini hold the records and the mirrors, keyed by versions URL.
 * Failing to write them never fails a check.
 */
#include "release/version_check.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "release/signatures.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

// One line per server: "<serial> <digest> <versions URL>".
struct RecordLine {
    ListRecord record;
    std::string url;
};

// A missing file yields no lines. Malformed lines are skipped, and since write_list_record
// rebuilds the file from this result, they vanish at the next write.
std::vector<RecordLine> read_record_lines(const fs::path& record_file) {
    std::vector<RecordLine> lines;
    std::ifstream in(record_file, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find(' ');
        // A missing first space carries npos over into `second`, so one test covers both. The URL
        // is everything after the second space.
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        const std::string serial = line.substr(0, first);
        RecordLine entry;
        entry.record.digest = line.substr(first + 1, second - first - 1);
        entry.url = line.substr(second + 1);
        // Nineteen digits at most reach 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615, so stoull below cannot overflow and throw.
        bool digits = !serial.empty() && serial.size() <= 19;
        for (const char c : serial) digits = digits && c >= '0' && c <= '9';
        // A SHA-256 in hexadecimal has 64 characters; only the length is tested, not the
        // characters.
        if (!digits || entry.record.digest.size() != 64 || entry.url.empty()) continue;
        entry.record.serial = std::stoull(serial);
        lines.push_back(std::move(entry));
    }
    return lines;
}

// Records `record` for `url`; a failure to write only loses the record.
void write_list_record(const fs::path& record_file, const std::string& url, const ListRecord& record) noexcept {
    try {
        // A line break inside the URL would split its record into two lines, so such a URL is not
        // recorded.
        if (url.find_first_of("\r\n") != std::string::npos) return;
        std::ostringstream out;
        bool written = false;
        // Rebuilds the whole file: the line for `url` is replaced where it stands, other servers'
        // lines are kept, and a new URL goes at the end.
        for (const RecordLine& line : read_record_lines(record_file)) {
            const ListRecord& kept = line.url == url ? record : line.record;
            written = written || line.url == url;
            out << kept.serial << ' ' << kept.digest << ' ' << line.url << '\n';
        }
        if (!written) out << record.serial << ' ' << record.digest << ' ' << url << '\n';
        std::error_code ignored;
        fs::create_directories(record_file.parent_path(), ignored);
        write_file_atomically(record_file, out.str());
    } catch (...) {
    }
}

// Records the mirrors of the list accepted from `url`; a failure to write
// only loses them (the main server still serves).
void write_mirror_record(const std::string& url, const std::vector<std::string>& mirrors) noexcept {
    try {
        if (url.find_first_of("\r\n") != std::string::npos) return;
        const fs::path record_file = mirror_record_path();
        std::ostringstream out;
        std::ifstream in(record_file, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t space = line.find(' ');
            // Drops this URL's earlier mirrors, and lines without a space, so the new set replaces
            // the old one instead of adding to it.
            if (space == std::string::npos || line.substr(space + 1) == url) continue;
            out << line << '\n';
        }
        // Closed before the file is replaced below, because Windows can refuse to replace a file
        // that is still open.
        in.close();
        for (const std::string& mirror : mirrors) out << mirror << ' ' << url << '\n';
        // With no mirrors and no file there is nothing to clear. An existing file is still
        // rewritten, so mirrors that the list no longer names are forgotten.
        if (mirrors.empty() && !entry_exists(record_file)) return;
        std::error_code ignored;
        fs::create_directories(record_file.parent_path(), ignored);
        write_file_atomically(record_file, out.str());
    } catch (...) {
    }
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

fs::path list_record_path() { return updater_ini_path().parent_path() / LIST_RECORD_NAME; }

fs::path mirror_record_path() { return updater_ini_path().parent_path() / MIRROR_RECORD_NAME; }

std::vector<std::string> remembered_mirrors(const std::string& versions_url) {
    std::vector<std::string> mirrors;
    try {
        std::ifstream in(mirror_record_path(), std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t space = line.find(' ');
            if (space == std::string::npos || line.substr(space + 1) != versions_url) continue;
            const std::string mirror = line.substr(0, space);
            // Entries are tested again on reading, as the file may have changed on disk since it
            // was written.
            if (is_mirror_url(mirror)) mirrors.push_back(mirror);
        }
    } catch (...) {
        // A failure midway gives no mirrors rather than part of them.
        mirrors.clear();
    }
    return mirrors;
}

// The first matching line wins. An unreadable file counts as no record, the same as a server not
// seen before.
std::optional<ListRecord> read_list_record(const fs::path& record_file, const std::string& versions_url) {
    try {
        for (const RecordLine& line : read_record_lines(record_file))
            if (line.url == versions_url) return line.record;
    } catch (...) {
    }
    return std::nullopt;
}

// Decides whether a verified list may replace what is known. With serial 7 on record, a list
// without a serial or with 6 is refused, 7 passes only with the same digest, and 8 passes and
// becomes the new record. An elevated run neither reads nor writes the record files; its mirrors
// and notice leave through the pointers in `trust`.
std::string accept_list(const std::string& versions_url, const std::string& text, const ListTrust& trust) {
    const ListStamp stamp = parse_list_stamp(text);
    if (!trust.elevated) {
        const fs::path record_file = list_record_path();
        // The digest covers the decoded text, after any byte-order mark was removed, not the bytes
        // as received.
        const std::string digest = hex_encode(update_protocol::sha256_bytes(text));
        const std::optional<ListRecord> known = read_list_record(record_file, versions_url);
        if (known) {
            const std::string seen = std::to_string(known->serial);
            if (!stamp.serial)
                throw ListRefused(
                    "Сервер обновлений прислал список версий без номера, а уже проверен список с "
                    "номером " +
                    seen +
                    ": старый список не принят, последняя известная версия "
                    "сохранена.");
            if (*stamp.serial < known->serial)
                throw ListRefused("Сервер обновлений прислал устаревший список версий (номер " +
                                  std::to_string(*stamp.serial) + ", а уже проверен номер " + seen +
                                  "): он не принят, последняя известная версия сохранена.");
            if (*stamp.serial == known->serial && digest != known->digest)
                throw ListRefused("Сервер обновлений прислал другой список версий под уже проверенным номером " + seen +
                                  ": он не принят, последняя известная версия сохранена.");
        }
        // Written only when the serial grows, so the record never moves backwards here. A list
        // without a serial from an unrecorded server is accepted but leaves no record.
        if (stamp.serial && (!known || *stamp.serial > known->serial))
            write_list_record(record_file, versions_url, ListRecord{*stamp.serial, digest});
    }
    const std::vector<std::string> mirrors = parse_list_mirrors(text);
    if (!trust.elevated) write_mirror_record(versions_url, mirrors);
    if (trust.mirrors) *trust.mirrors = mirrors;
    std::string notice;
    // An expired list is still accepted; expiry only produces a notice. The slack tolerates a
    // local clock that runs somewhat ahead, and `trust.now` replaces the clock when set.
    if (stamp.expires && trust.now.value_or(system_now()) > *stamp.expires + LIST_CLOCK_SLACK) {
        notice = "Список версий на сервере обновлений устарел: срок его действия истёк " +
                 format_list_time(*stamp.expires).substr(0, 10) +
                 ". Сервер давно не обновлял его, и о новых версиях перевода программа может не знать.";
    }
    // Assigned even when empty, which clears a notice left by an earlier list.
    if (trust.stale_notice) *trust.stale_notice = notice;
    return notice;
}

std::pair<std::string, std::string> check_latest(const std::string& versions_url, CheckKind kind,
                                                 const std::atomic<bool>* cancel, const ListTrust& trust) {
    const bool force = kind == CheckKind::Forced;
    const std::string installed = current_version();
    // Cleared before anything can return or throw, so the caller never sees a notice from an
    // earlier check.
    if (trust.stale_notice) trust.stale_notice->clear();
    if (!force && checks_disabled()) return {installed, latest_cached_version()};
    // An unforced check runs before the game starts (the wrapper) or for the
    // game itself (--check): a busy server is not waited out, and a name
    // that never resolves or a server that trickles holds it no longer
    // than the deadline.
    const Deadline deadline =
        force ? NO_DEADLINE
              : std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(CHECK_DEADLINE));
    const std::string text = update_protocol::request_signed_text(
        versions_url, VERSIONS_CONTEXT, REQUEST_TIMEOUT, cancel, force ? Patience::Full : Patience::Brief, deadline);
    // Parsed before accept_list, so a text that parse_versions rejects with an exception is never
    // recorded as seen. back() below needs at least one version, and takes the newest because the
    // list runs oldest first.
    const auto versions = parse_versions(text);
    accept_list(versions_url, text, trust);
    const std::string newest = versions.back();
    // Reached only once accept_list has returned: a ListRefused leaves the cached version as it
    // was, as its message promises.
    write_ini_values({{LATEST_VERSION_KEY, newest}});
    return {installed, newest};
}

}  // namespace lumvale
