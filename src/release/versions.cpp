// Version numbers, the versions list and release file URLs.
#include "release/versions.h"

#include "lumvale/build_config.h"
#include "platform/error.h"
#include "settings/text.h"

#include <algorithm>

namespace lumvale {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Code points that end a line of the versions list besides CR and LF.
bool is_line_break(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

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

std::string escape_segment(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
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

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace

bool is_valid_version(std::string_view s) {
    if (s.empty()) return false;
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

VersionKey normalize_version(const std::string& text) {
    VersionKey key;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        while (i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1])) ++i;
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        key.push_back(text.substr(start, i - start));
    }
    if (key.empty()) key.push_back("0");
    return key;
}

namespace {

// Numbers as digit strings without leading zeros: the longer one is larger,
// equal lengths compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_version_keys(const VersionKey& a, const VersionKey& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_numbers(a[i], b[i])) return c;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool is_newer(const std::string& remote, const std::string& local) {
    VersionKey r = normalize_version(remote);
    VersionKey l = normalize_version(local);
    std::size_t n = std::max(r.size(), l.size());
    r.resize(n, "0");
    l.resize(n, "0");
    return compare_version_keys(r, l) > 0;
}

std::vector<std::string> parse_versions(const std::string& text) {
    std::vector<std::string> result;
    for (std::string_view raw : split_version_lines(text)) {
        std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        std::string version(line);
        if (IGNORED_VERSIONS.count(version)) continue;
        if (!is_valid_version(line)) throw Error("Некорректная версия в файле versions: " + version);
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

std::string builds_url() { return build::BUILDS_URL; }

std::string default_versions_url() { return builds_url() + "versions"; }

std::string version_url(const std::string& version, const std::string& file_name, const std::string& base_url) {
    if (IGNORED_VERSIONS.count(version))
        throw Error("Версия " + version + " игнорируется и не может быть скачана");

    // One trailing slash exactly.
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += '/';

    // Split the base: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
    std::string prefix;
    std::string_view rest = base;
    std::size_t colon = rest.find(':');
    std::size_t first_delim = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && colon > 0 && colon < first_delim) {
        prefix = std::string(rest.substr(0, colon + 1));
        rest.remove_prefix(colon + 1);
    }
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
