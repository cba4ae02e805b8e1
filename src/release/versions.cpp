// Version numbers, the versions list and release file URLs.
#include "release/versions.h"

#include "lumvale/build_config.h"
#include "platform/error.h"
#include "settings/text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace lumvale {

namespace {

// Tests plain ASCII without a locale. Bytes of a multi-byte character fall outside the range
// whether char is signed or not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Code points that end a line of the versions list besides CR and LF.
bool is_line_break(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The returned views point into `text`, so it must outlive them. Text that ends in a line break
// yields no extra empty line after it.
std::vector<std::string_view> split_version_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        char32_t cp;
        if (!text::decode_utf8(text, next, cp)) {
            // Bytes that are not UTF-8 break no line; the line they are in
            // cannot be a valid version anyway.
            pos += 1;
            continue;
        }
        if (is_line_break(cp)) {
            lines.push_back(text.substr(start, pos - start));
            // CR LF counts as one break. Without this step "a\r\nb" would give an empty line
            // between "a" and "b".
            if (cp == '\r' && next < text.size() && text[next] == '\n') ++next;
            start = next;
        }
        pos = next;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several %XX groups. "/" turns
// into %2F and cannot add a path level; "%" turns into %25, so text that is already escaped gets
// escaped again.
std::string escape_segment(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char shifted right by four would index in front of
    // HEX.
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// Returns at least one segment, even for an empty path, and "a/b/" gives "a", "b" and "".
// version_url relies on this when it removes the last segment.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        // When no slash is left, `slash` is npos and the count is larger than what remains; substr
        // cuts it to the end of the path.
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace

bool is_valid_version(std::string_view s) {
    if (s.empty()) return false;
    // True at the start and after each dot, which is what refuses ".1" and "1..2". A trailing dot,
    // as in "1.", leaves it true for the final return.
    bool need_digit = true;
    for (char c : s) {
        if (is_digit(c)) {
            need_digit = false;
        } else if (c == '.' && !need_digit) {
            need_digit = true;
        } else {
            return false;
        }
    }
    return !need_digit;
}

// Collects each run of digits and treats everything else as a separator, without validating:
// "v1.02-b3" gives "1", "2", "3". Callers that need a well-formed version must ask
// is_valid_version first.
VersionKey normalize_version(const std::string& text) {
    VersionKey key;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        while (i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1])) ++i;
        // Leading zeros are already skipped here, but the last digit of a run stays: "007" is kept
        // as "7" and "000" as "0".
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        key.push_back(text.substr(start, i - start));
    }
    // Text without digits gets the key of version zero, so a key has at least one number and
    // parse_versions and is_newer need no empty case.
    if (key.empty()) key.push_back("0");
    return key;
}

namespace {

// Numbers as digit strings without leading zeros: the longer one is larger,
// equal lengths compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
    // Holds only because normalize_version strips leading zeros: "10" beats "9" by length, while a
    // plain text comparison would put it first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_version_keys(const VersionKey& a, const VersionKey& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_numbers(a[i], b[i])) return c;
    // With all shared numbers equal, the shorter key is the smaller: "1.2" sorts before "1.2.0".
    // is_newer pads its keys first, so there the two count as equal.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool is_newer(const std::string& remote, const std::string& local) {
    VersionKey r = normalize_version(remote);
    VersionKey l = normalize_version(local);
    std::size_t n = std::max(r.size(), l.size());
    // Padding both keys to one length makes "1.2.0" no newer than "1.2", while "1.2.1" still is.
    r.resize(n, "0");
    l.resize(n, "0");
    return compare_version_keys(r, l) > 0;
}

// The result holds at least one version, and its last entry is the newest. Any bad line fails the
// whole list, so no partial result comes back.
std::vector<std::string> parse_versions(const std::string& text) {
    std::vector<std::string> result;
    for (std::string_view raw : split_version_lines(text)) {
        std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        std::string version(line);
        // Dropped before the validity, duplicate and order checks, so the place of an ignored
        // version does not matter. A list holding nothing else counts as empty.
        if (IGNORED_VERSIONS.count(version)) continue;
        if (!is_valid_version(line)) throw Error("Некорректная версия в файле versions: " + version);
        // Duplicates are matched by exact text and keep their first place: "1.0", "2.0", "1.0"
        // becomes "1.0", "2.0" and passes the order check below. "1.0" and "01.0" both stay, as
        // their equal keys are in order too.
        if (std::find(result.begin(), result.end(), version) == result.end()) result.push_back(std::move(version));
    }
    if (result.empty()) throw Error("Файл versions пуст");
    // A stable sort by key leaves the list unchanged exactly when every
    // entry's key is at least the one before it.
    VersionKey previous = normalize_version(result.front());
    for (std::size_t i = 1; i < result.size(); ++i) {
        VersionKey key = normalize_version(result[i]);
        if (compare_version_keys(previous, key) > 0)
            throw Error("Версии в файле versions должны быть отсортированы от старой к новой");
        previous = std::move(key);
    }
    return result;
}

namespace {

enum class StampKind { None, Serial, Expires, Mirror };

// Which stamp line `line` (trimmed) is, and its value text.
StampKind stamp_line(std::string_view line, std::string_view& value) {
    // `value` is written only when a key matches, so callers must look at the returned kind before
    // using it.
    if (line.empty() || line.front() != '#') return StampKind::None;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The match is case-sensitive and includes the colon, so "# list-serial : 5" or a second "#"
    // makes the line an ordinary comment.
    for (const auto& [key, kind] : {std::pair{std::string_view(LIST_SERIAL_KEY), StampKind::Serial},
                                    std::pair{std::string_view(LIST_EXPIRES_KEY), StampKind::Expires},
                                    std::pair{std::string_view(LIST_MIRROR_KEY), StampKind::Mirror}}) {
        if (line.substr(0, key.size()) == key) {
            value = text::trim(line.substr(key.size()));
            return kind;
        }
    }
    return StampKind::None;
}

std::optional<std::uint64_t> parse_serial(std::string_view text) {
    // Leading zeros count towards the limit. Without it a longer number would wrap round and could
    // pass for a low serial.
    if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits fit in 64 bits
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11; the unsigned addition of -3 wraps to the right
    // value. (153 * month + 2) / 5 is the number of days before that month: 31 for April, 61 for
    // May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

ListStamp parse_list_stamp(const std::string& text) {
    ListStamp stamp;
    for (std::string_view raw : split_version_lines(text)) {
        const std::string_view line = text::trim(raw);
        std::string_view value;
        const StampKind kind = stamp_line(line, value);
        if (kind == StampKind::None || kind == StampKind::Mirror) continue;
        const auto bad = [&] { return Error("Некорректная строка в файле versions: " + std::string(line)); };
        if (kind == StampKind::Serial) {
            // Tested before the assignment, so a repeat is refused even when it carries the same
            // value.
            if (stamp.serial) throw bad();
            stamp.serial = parse_serial(value);
            // A malformed number must throw here; otherwise the stamp would look like that of a
            // list without a serial.
            if (!stamp.serial) throw bad();
        } else {
            if (stamp.expires) throw bad();
            stamp.expires = parse_list_time(value);
            if (!stamp.expires) throw bad();
        }
    }
    return stamp;
}

std::vector<std::string> parse_list_mirrors(const std::string& text) {
    std::vector<std::string> mirrors;
    for (std::string_view raw : split_version_lines(text)) {
        std::string_view value;
        // The order of the two tests matters: is_mirror_url gets a `value` that stamp_line has
        // filled in. Duplicates below are matched by exact text, so a host in other letter case is
        // another mirror.
        if (stamp_line(text::trim(raw), value) != StampKind::Mirror || !is_mirror_url(value)) continue;
        if (std::find(mirrors.begin(), mirrors.end(), value) == mirrors.end()) mirrors.emplace_back(value);
    }
    return mirrors;
}

bool is_mirror_url(std::string_view url) {
    const auto starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    const std::size_t scheme = starts("https://") ? 8 : starts("http://") ? 7 : 0;
    if (scheme == 0 || url.size() > 2048) return false;
    // A host right after the scheme; nothing that could end the line or the request.
    if (url.size() == scheme || url[scheme] == '/' || url[scheme] == '?' || url[scheme] == '#') return false;
    // The mirror record separates the mirror from the versions URL by a blank, so a blank inside a
    // mirror would make its line ambiguous.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
    return true;
}

std::string strip_list_stamp(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // `end` lies past the LF, so a removed line takes its line end with it and a kept one is
        // copied with its own, a CR before the LF included.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        std::string_view value;
        // Trimming serves the test only. The key alone decides, so a stamp line with a malformed
        // value is removed as well.
        if (stamp_line(text::trim(line), value) == StampKind::None) out.append(line);
        start = end;
    }
    return out;
}

std::optional<std::int64_t> parse_list_time(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    // Answers -1 for anything but digits, which the lower bounds below refuse along with values
    // out of range.
    auto number = [&](std::size_t at, std::size_t length) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (!is_digit(t[i])) return -1;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return std::nullopt;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Needs the month already checked, as it indexes DAYS. 2024-02-29 passes with a limit of 29;
    // 2100-02-29 fails, since 2100 divides by 100 but not by 400.
    if (day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

std::string format_list_time(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds towards zero, so a time before 1970 leaves a negative rest. For -1 this
    // gives day -1 and 86399 seconds: 1969-12-31T23:59:59Z, which parse_list_time refuses for its
    // year.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // civil_from_days
    const std::int64_t z = days + 719468;
    // Undoes days_from_civil. For 86461 seconds, z is 719469, era 4, doe 135081, yoe 369, doy 307
    // and mp 10, which makes 1970-01-02, with 61 seconds left for 00:01:01.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365, so the last day of a leap year
    // does not spill into the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Months 10 and 11 of the March-based year are January and February, which is why the year
    // below gains one for them.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    auto two = [](std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); };
    std::string year = std::to_string(y);
    while (year.size() < 4) year.insert(0, "0");
    return year + "-" + two(m) + "-" + two(d) + "T" + two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" +
           two(rest % 60) + "Z";
}

std::string builds_url() { return build::BUILDS_URL; }

// Joined without a separator, so the base has to end in a slash; version_url puts its own in
// place.
std::string default_versions_url() { return builds_url() + "versions"; }

// Resolves version and file name as a relative path against the base. A base path "/a//b/" with
// version "1.2" and file "f x" ends as "/a/b/1.2/f%20x".
std::string version_url(const std::string& version, const std::string& file_name, const std::string& base_url) {
    if (IGNORED_VERSIONS.count(version)) throw Error("Версия " + version + " игнорируется и не может быть скачана");

    // One trailing slash exactly.
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += '/';

    // Split the base: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
    std::string prefix;
    std::string_view rest = base;
    std::size_t colon = rest.find(':');
    std::size_t first_delim = rest.find_first_of("/?#");
    // A colon counts as the end of a scheme only in front of the first "/", "?" or "#"; a later
    // one belongs to the path or query.
    if (colon != std::string_view::npos && colon > 0 && colon < first_delim) {
        prefix = std::string(rest.substr(0, colon + 1));
        rest.remove_prefix(colon + 1);
    }
    // The authority moves into `prefix` untouched, so the segment handling below cannot alter the
    // host or port.
    if (rest.substr(0, 2) == "//") {
        std::size_t end = rest.find_first_of("/?#", 2);
        if (end == std::string_view::npos) end = rest.size();
        prefix += rest.substr(0, end);
        rest.remove_prefix(end);
    }
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));  // query and fragment dropped

    // Merge: the base path up to its last "/", with empty segments inside it
    // dropped, then the reference's two segments. The reference is always a
    // relative path of exactly two segments: "/" is escaped in both parts, and
    // an empty version does not turn it into an absolute path.
    bool absolute = !path.empty() && path.front() == '/';
    if (absolute) path.remove_prefix(1);
    std::vector<std::string> segments = split_path(path);
    segments.pop_back();  // what follows the last "/" (empty after the normalisation above)
    // Runs before the two new segments are added, so an empty version keeps its place as an empty
    // segment.
    segments.erase(std::remove(segments.begin(), segments.end(), std::string()), segments.end());
    segments.push_back(escape_segment(version));
    segments.push_back(escape_segment(file_name));

    // Dot-segment removal; ".." never climbs above the root.
    std::vector<std::string> output;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        bool last = i + 1 == segments.size();
        if (segment == "." || segment == "..") {
            if (segment == ".." && !output.empty()) output.pop_back();
            if (last) output.emplace_back();  // a trailing dot segment names a folder
        } else {
            output.push_back(segment);
        }
    }

    std::string result = prefix;
    // An authority followed directly by a query leaves an empty path, and the slash is still
    // needed between the host and the first segment.
    if (absolute || !prefix.empty()) result += '/';
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i) result += '/';
        result += output[i];
    }
    return result;
}

std::string version_url(const std::string& version, const std::string& file_name) {
    return version_url(version, file_name, builds_url());
}

}  // namespace lumvale
