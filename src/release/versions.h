// Version numbers, the versions list and release file URLs. No third-party
// dependency: this builds for every target.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale {

// A numeric key: whole numbers of any size, kept as digit strings without
// leading zeros ("0" for zero) so comparisons never overflow.
using VersionKey = std::vector<std::string>;

inline const std::set<std::string> IGNORED_VERSIONS = {"4.5.0"};

VersionKey normalize_version(const std::string& text);
// A version as the versions list holds it: \d+(?:\.\d+)* over the whole
// text, ASCII digits only.
bool is_valid_version(std::string_view text);
// Unpadded key order: <0, 0 or >0.
int compare_version_keys(const VersionKey& a, const VersionKey& b);
// Zero-padded comparison: true when `remote` is strictly newer.
bool is_newer(const std::string& remote, const std::string& local);

// Validated list, oldest first. Throws Error with the exact messages.
std::vector<std::string> parse_versions(const std::string& text);

// The list's own lines, written by the publisher as comments (so that
// parse_versions skips them):
//   # list-serial: <decimal number, grows with every publish>
//   # list-expires: <YYYY-MM-DDTHH:MM:SSZ, UTC; after it the list is stale>
//   # list-mirror: <base URL of another server holding the same files>
// The serial and the expiry each at most once; mirrors as many as the
// publisher names, in the order they are tried. Any other comment is only a
// comment.
inline constexpr char LIST_SERIAL_KEY[] = "list-serial:";
inline constexpr char LIST_EXPIRES_KEY[] = "list-expires:";
inline constexpr char LIST_MIRROR_KEY[] = "list-mirror:";

struct ListStamp {
    std::optional<std::uint64_t> serial;
    std::optional<std::int64_t> expires;  // seconds since 1970-01-01 UTC
};

// The stamp lines of a versions list; none is an empty stamp. Throws Error
// "Некорректная строка в файле versions: {line}" for a stamp line that is
// malformed or repeated.
ListStamp parse_list_stamp(const std::string& text);
// The mirrors a versions list names, in order, each once. A mirror line
// whose URL is_mirror_url refuses is skipped, as older programs skip them all.
std::vector<std::string> parse_list_mirrors(const std::string& text);
// An http or https URL with a host, printable ASCII without blanks.
bool is_mirror_url(std::string_view url);
// The list without its stamp and mirror lines (every other byte as it was).
std::string strip_list_stamp(const std::string& text);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 1970 UTC; nullopt when malformed.
std::optional<std::int64_t> parse_list_time(std::string_view text);
std::string format_list_time(std::int64_t seconds);

// The build's base URL and its versions list.
std::string builds_url();
std::string default_versions_url();

// Absolute URL of `file_name` of release `version` below `base_url`.
// Throws Error for an ignored version.
std::string version_url(const std::string& version, const std::string& file_name, const std::string& base_url);
std::string version_url(const std::string& version, const std::string& file_name);

}  // namespace lumvale
