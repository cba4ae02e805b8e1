// The settings file shared with the translated game: location, INI dialect,
// queries, and the whole-file atomic rewrite.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace lumvale {

inline constexpr char INI_FILE[] = "lumvale_updater.ini";
inline constexpr char INI_SECTION[] = "LUMVALE";
inline constexpr char VERSION_KEY[] = "lv_version";
inline constexpr char LATEST_VERSION_KEY[] = "lv_latest_version";
inline constexpr char DISABLE_CHECKS_KEY[] = "lv_disable_update_checks";
inline constexpr char REQUEST_PATCH_KEY[] = "lv_request_patch";
inline constexpr char INI_PATH_ENV[] = "LUMVALE_INI_PATH";

using IniEntry = std::pair<std::string, std::string>;  // key, raw value

struct IniSection {
    std::string name;
    std::vector<IniEntry> entries;
};

// What a read yields and a write starts from.
struct IniContent {
    std::vector<IniEntry> defaults;       // entries of [DEFAULT]
    std::vector<IniSection> sections;     // every other section, in file order
};

// Location of the settings file for the given platform, computed afresh.
std::filesystem::path updater_ini_path(Platform platform = host_platform());

// Parse settings text (bytes as stored). Never fails.
IniContent parse_ini(std::string_view text);
// Serialise content with the platform's line separator.
std::string format_ini(const IniContent& content, Platform platform = host_platform());

IniContent read_ini();
// Cleaned value of `key` in LUMVALE (or DEFAULT), else the cleaned fallback.
// Throws Error when the value's % interpolation is unreadable.
std::string read_ini_value(const std::string& key, const std::string& fallback = "");
// Read-modify-write of the whole file through the ".tmp" sibling.
void write_ini_values(const std::vector<std::pair<std::string, std::string>>& values);

bool is_enabled_value(const std::string& text);
std::string current_version();
std::string latest_cached_version();
bool checks_disabled();
bool consume_patch_request();

}  // namespace lumvale
