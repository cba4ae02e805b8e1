// Version numbers, the versions list and release file URLs. No third-party
// dependency: this builds for every target.
#pragma once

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

// The build's base URL and its versions list.
std::string builds_url();
std::string default_versions_url();

// Absolute URL of `file_name` of release `version` below `base_url`.
// Throws Error for an ignored version.
std::string version_url(const std::string& version, const std::string& file_name, const std::string& base_url);
std::string version_url(const std::string& version, const std::string& file_name);

}  // namespace lumvale
