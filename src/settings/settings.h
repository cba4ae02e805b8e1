// The settings file shared with the translated game: location, INI dialect,
// queries, and the whole-file atomic rewrite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
inline constexpr char INI_DEFAULT_SECTION[] = "DEFAULT";
// The translation's own section: the version installed in each game folder
// of this player, keyed by the folder (the game reads only LUMVALE).
inline constexpr char FOLDERS_SECTION[] = "LUMVALE_FOLDERS";

using IniEntry = std::pair<std::string, std::string>;  // key, raw value

struct IniSection {
    std::string name;
    std::vector<IniEntry> entries;

    bool operator==(const IniSection&) const = default;
};

// How far a read got through the text.
enum class IniReadState {
    Complete,         // every line was taken in (skipped lines aside)
    StoppedEarly,     // stopped at a repeated section header or key
    NoSectionHeader,  // something other than a comment came before the first header: nothing read
    InvalidText,      // not valid UTF-8: nothing read
};

// What a read yields and a write starts from.
struct IniContent {
    std::vector<IniEntry> defaults;    // entries of [DEFAULT]
    std::vector<IniSection> sections;  // every other section, in file order

    IniReadState state = IniReadState::Complete;
    // After an early stop: the text from the stopping line on, byte for byte.
    // A rewrite keeps it after the sections it writes, so the game's entries
    // there survive even though this reader does not see them.
    std::string unread_tail;
    // Header written just before the tail so that its first lines stay in the
    // section they were in, and so that a later read stops at the same place.
    std::optional<std::string> tail_header;

    const IniSection* find_section(std::string_view name) const;
    IniSection* find_section(std::string_view name);
};

// From now on the settings file is read only as a regular file opened
// without following a link, neither at the file nor at any folder on its
// path, at every access (an elevated twin's, which the user's account may
// swap for a link at any time); one reached through a link reads as
// unreadable, so it is neither taken in nor rewritten. False restores the
// usual reading.
void refuse_linked_settings_file(bool refuse = true);

// From now on write_ini_values leaves the settings file alone and holds the
// values in this process instead (later reads see them on top of the file):
// an elevated twin writes nothing in the user's folders, and the user's own
// run that started it writes what it held once it has ended. False drops
// what was held and writes again.
void hold_settings_writes(bool hold = true);
// What was held, each key once, in the order it was first set.
std::vector<std::pair<std::string, std::string>> held_settings_writes();

// Location of the settings file for the given platform, computed afresh.
std::filesystem::path updater_ini_path(Platform platform = host_platform());

// Parse settings text (bytes as stored). Never fails; the result always has
// a section LUMVALE.
IniContent parse_ini(std::string_view text);
// Serialise content with the platform's line separator, unread tail last.
std::string format_ini(const IniContent& content, Platform platform = host_platform());

// Set `key` in LUMVALE: an existing key keeps its place, a new one goes last.
void set_ini_value(IniContent& content, const std::string& key, const std::string& value);

// Raw value of `key` in LUMVALE, else in DEFAULT, with % interpolation
// applied; nullopt when absent. Throws Error when the interpolation is
// unreadable.
std::optional<std::string> lookup_ini_value(const IniContent& content, const std::string& key);

// Surrounding white space removed, then double quotes at either end.
std::string clean_ini_value(std::string_view value);

IniContent read_ini(Platform platform = host_platform());
// Cleaned value of `key` in LUMVALE (or DEFAULT), else the cleaned fallback.
// Throws Error when the value's % interpolation is unreadable.
std::string read_ini_value(const std::string& key, const std::string& fallback = "",
                           Platform platform = host_platform());
// Read-modify-write of the whole file through the ".tmp" sibling. Throws
// Error when the file cannot be written, and refuses (file untouched) when
// the current file could not be read as a whole: unreadable, not UTF-8, or
// with text before its first section header.
void write_ini_values(const std::vector<std::pair<std::string, std::string>>& values,
                      Platform platform = host_platform());

// The same, with the game folders' own versions kept beside the game's keys
// (section FOLDERS_SECTION, one key per folder): `folder` is set to
// `folder_version`, or removed when that is empty, in the same rewrite.
void write_ini_values(const std::vector<std::pair<std::string, std::string>>& values, const std::string& folder,
                      const std::optional<std::string>& folder_version, Platform platform = host_platform());
// (folder key, version) of every game folder recorded there, in file order;
// empty when there is none or the file cannot be read.
std::vector<IniEntry> folder_versions(Platform platform = host_platform());

bool is_enabled_value(const std::string& text);
std::string current_version(Platform platform = host_platform());
std::string latest_cached_version(Platform platform = host_platform());
bool checks_disabled(Platform platform = host_platform());
bool consume_patch_request(Platform platform = host_platform());

}  // namespace lumvale
