// Settings file location, the queries, and the whole-file rewrite.
#include "settings/settings.h"

#include "lumvale/build_config.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/utf8.h"
#include "settings/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// The backslash separates only on Windows; elsewhere it is an ordinary file name character, so
// there "~\games" is read as the home of a user named "\games".
bool is_separator(char c, Platform platform) { return c == '/' || (platform == Platform::Windows && c == '\\'); }

// A leading "~" or "~user" becomes that user's home folder; an unknown user
// leaves the text as it is.
std::string expand_user(const std::string& value, Platform platform) {
    if (value.empty() || value[0] != '~') return value;
    // The scan starts past the tilde: "~ann/x.ini" stops at 4, giving the user "ann" and leaving
    // "/x.ini" to append.
    std::size_t end = 1;
    while (end < value.size() && !is_separator(value[end], platform)) ++end;
    std::string user = value.substr(1, end - 1);
    std::optional<fs::path> home;
    if (user.empty()) home = home_dir();
    else home = user_home_dir(user);
    if (!home) return value;
    // The remaining text brings its own separator, so the home folder gives up its trailing ones:
    // "/home/ann/" and "/x.ini" join as "/home/ann/x.ini".
    std::string prefix = path_to_utf8(*home);
    while (!prefix.empty() && is_separator(prefix.back(), platform)) prefix.pop_back();
    std::string result = prefix + value.substr(end);
    // A home of "/" is stripped to nothing above, so a bare "~" would end up empty; it becomes "/"
    // again.
    return result.empty() ? std::string(1, '/') : result;
}

// Missing and Unreadable must stay apart: a rewrite may start from nothing when there is no file,
// but has to refuse when there is one it could not read.
enum class FileState { Missing, Read, Unreadable };

// `bytes` is filled only with Read and `error` only with Unreadable; the defaults describe a
// missing file, so an early return needs no further setting.
struct LoadedFile {
    FileState state = FileState::Missing;
    std::string bytes;
    std::string error;
};

std::atomic<bool>& links_refused() {
    static std::atomic<bool> refused{false};
    return refused;
}

// A settings file holds a handful of lines; more is no settings file.
constexpr std::size_t SETTINGS_LIMIT = 1024 * 1024;

// The file read relative to its folder, held open after a walk that follows
// no link on the whole path, so that no link put anywhere on it after any
// earlier look is ever read through.
LoadedFile load_file_without_links(const fs::path& path) {
    LoadedFile file;
    const fs::path absolute = absolute_path(path);
    try {
        const HeldFolder folder(absolute.parent_path());
        std::optional<std::string> bytes = folder.read_file(absolute.filename(), SETTINGS_LIMIT);
        // No bytes and no exception leaves the state at Missing.
        if (!bytes) return file;
        file.bytes = std::move(*bytes);
        file.state = FileState::Read;
    } catch (const LinkInPath& error) {
        // Handled ahead of the general case so that a link is Unreadable outright, without the
        // folder test below, which could turn it into Missing.
        file.state = FileState::Unreadable;
        file.error = error.what();
    } catch (const std::exception& error) {
        // No folder yet: no file either.
        if (!entry_exists(absolute.parent_path())) return file;
        // The folder exists, so this is a real failure; calling it Missing would let
        // rewrite_settings start from empty content and replace the file.
        file.state = FileState::Unreadable;
        file.error = error.what();
    }
    return file;
}

// One mutex guards both the flag and the values. A vector rather than a map keeps the order in
// which keys were first set.
struct HeldWrites {
    std::mutex mutex;
    bool holding = false;
    std::vector<std::pair<std::string, std::string>> values;
};

HeldWrites& held_writes() {
    static HeldWrites held;
    return held;
}

// The held values on top of what the file gave; false when nothing is held.
bool apply_held_writes(IniContent& content) {
    HeldWrites& held = held_writes();
    std::lock_guard lock(held.mutex);
    if (!held.holding) return false;
    // Only the parsed copy changes, so lookups work on it without knowing that writes are held.
    for (const auto& [key, value] : held.values) set_ini_value(content, key, value);
    return true;
}

// Failures come back in the state instead of being thrown, and the caller chooses: read_ini goes
// on with empty content, rewrite_settings throws.
LoadedFile load_file(const fs::path& path) {
    if (links_refused()) return load_file_without_links(path);
    LoadedFile file;
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        // An absent file may show as a clear `ec` with a not-found status or as an error code, and
        // both count. Other errors, such as denied access, must not pass for a missing file.
        bool missing = !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        if (missing) return file;
        file.state = FileState::Unreadable;
        file.error = error_code_text(ec);
        return file;
    }
    // Some systems let a folder be opened as a stream and fail only on reading, so it is ruled out
    // beforehand with a fitting message.
    if (fs::is_directory(status)) {
        file.state = FileState::Unreadable;
        file.error = error_code_text(std::make_error_code(std::errc::is_a_directory));
        return file;
    }
    // Cleared so that a failed open does not report a code left by some earlier call; if it is
    // still 0 afterwards, the fixed text is used.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.state = FileState::Unreadable;
        file.error = errno ? error_code_text(std::error_code(errno, std::generic_category())) : "нет доступа";
        return file;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        file.state = FileState::Unreadable;
        file.error = "ошибка чтения";
        return file;
    }
    // An empty file gets here too, as Read with no bytes.
    file.state = FileState::Read;
    file.bytes = std::move(buffer).str();
    return file;
}

// "sign, digits, fraction and exponent as usual", plus inf, infinity and
// nan. Answers nullopt when the text is no number, else whether it is not zero.
std::optional<bool> number_is_nonzero(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view body = s.substr(i);
    auto lower_equals = [](std::string_view a, std::string_view word) { return ascii_lower(a) == word; };
    if (lower_equals(body, "inf") || lower_equals(body, "infinity") || lower_equals(body, "nan")) return true;

    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    bool digits = false, nonzero = false;
    // `digits` asks for at least one digit on either side of the point: "5." and ".5" are numbers,
    // "." is not. `nonzero` looks at these digits only, not at the exponent.
    while (i < s.size() && is_digit(s[i])) {
        digits = true;
        nonzero |= s[i++] != '0';
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            digits = true;
            nonzero |= s[i++] != '0';
        }
    }
    if (!digits) return std::nullopt;
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
        // An exponent mark needs a digit after it, so "1e" and "1e+" are no numbers.
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    // Text left over, as in "1x", makes the whole no number.
    if (i != s.size()) return std::nullopt;
    // "0.00" and "0e5" end here. Past this line some digit is not zero, so an out-of-range result
    // means overflow or underflow.
    if (!nonzero) return false;
    // A double is what the game's value means; a tiny enough number rounds
    // to zero, a huge one to infinity.
    double value = 0;
    // from_chars takes no leading plus, and the sign has no bearing on being zero, so either sign
    // is dropped. A digit was found, so s[0] exists.
    std::string_view unsigned_text = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
    auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    (void)end;
    // The exponent's sign tells the two cases apart: "1e-999" counts as zero, "1e999" does not.
    if (ec == std::errc::result_out_of_range) return !negative_exponent;
    if (ec != std::errc()) return true;
    return value != 0;
}

}  // namespace

namespace {
// Declared ahead because the writers below call it before its definition; the unnamed namespaces
// of one source file are the same namespace.
void rewrite_settings(const std::function<void(IniContent&)>& change, Platform platform);
}  // namespace

void refuse_linked_settings_file(bool refuse) { links_refused() = refuse; }

void hold_settings_writes(bool hold) {
    HeldWrites& held = held_writes();
    std::lock_guard lock(held.mutex);
    held.holding = hold;
    // Dropping is final, so held_settings_writes has to be called before holding ends. Turning
    // holding on again keeps what is already held.
    if (!hold) held.values.clear();
}

std::vector<std::pair<std::string, std::string>> held_settings_writes() {
    HeldWrites& held = held_writes();
    std::lock_guard lock(held.mutex);
    // The copy is made under the lock, so the caller can go through it without one.
    return held.values;
}

fs::path updater_ini_path(Platform platform) {
    // The environment variable wins on every platform; set but empty, it counts as unset.
    if (auto value = get_env(INI_PATH_ENV); value && !value->empty())
        return path_from_utf8(expand_user(*value, platform));
    if (platform == Platform::Windows) {
        if (auto local = get_env("LOCALAPPDATA"); local && !local->empty())
            return path_from_utf8(*local) / "DELTARUNE" / INI_FILE;
    }
    if (platform == Platform::Mac)
        return home_dir() / "Library" / "Application Support" / path_from_utf8(build::MAC_BUNDLE_ID) / INI_FILE;
    // Windows also ends up here when LOCALAPPDATA is unset or empty.
    return home_dir() / ".deltarune" / INI_FILE;
}

IniContent read_ini(Platform platform) {
    LoadedFile file = load_file(updater_ini_path(platform));
    // A missing and an unreadable file both read as empty text, so queries fall back to their
    // defaults; only a rewrite reports the failure.
    IniContent content = parse_ini(file.state == FileState::Read ? file.bytes : std::string());
    apply_held_writes(content);
    return content;
}

std::string read_ini_value(const std::string& key, const std::string& fallback, Platform platform) {
    std::optional<std::string> value = lookup_ini_value(read_ini(platform), key);
    // The fallback stands in for an absent key only: a key present with an empty value yields
    // empty text, which callers that need a value check for.
    return clean_ini_value(value ? *value : fallback);
}

void write_ini_values(const std::vector<std::pair<std::string, std::string>>& values, Platform platform) {
    {
        // The inner block releases the lock before the file is rewritten.
        HeldWrites& held = held_writes();
        std::lock_guard lock(held.mutex);
        if (held.holding) {
            for (const auto& [key, value] : values) {
                // A repeated key changes in place: a=1, b=2, then a=3 leaves a=3, b=2.
                auto same = std::find_if(held.values.begin(), held.values.end(),
                                         [&key = key](const auto& entry) { return entry.first == key; });
                if (same != held.values.end()) same->second = value;
                else held.values.emplace_back(key, value);
            }
            return;
        }
    }
    rewrite_settings(
        [&values](IniContent& content) {
            for (const auto& [key, value] : values) set_ini_value(content, key, value);
        },
        platform);
}

void write_ini_values(const std::vector<std::pair<std::string, std::string>>& values, const std::string& folder,
                      const std::optional<std::string>& folder_version, Platform platform) {
    {
        HeldWrites& held = held_writes();
        // The overload called below locks the same mutex, which is not recursive, so this lock
        // must be one that can be released first; keeping it would deadlock.
        std::unique_lock lock(held.mutex);
        if (held.holding) {
            // An elevated twin hands back only the game's keys; the user's
            // run records the folder's version from the folder itself.
            lock.unlock();
            write_ini_values(values, platform);
            return;
        }
    }
    rewrite_settings(
        [&](IniContent& content) {
            for (const auto& [key, value] : values) set_ini_value(content, key, value);
            IniSection* section = content.find_section(FOLDERS_SECTION);
            if (!section && folder_version) {
                // Before the game's own section: what a writer appends at the
                // end of the file still lands among the game's keys.
                auto at = std::find_if(content.sections.begin(), content.sections.end(),
                                       [](const IniSection& s) { return s.name == INI_SECTION; });
                // Without a game section `at` is the end and the new section goes last. Inserting
                // may move the elements, so the pointer is taken from the returned iterator.
                section = &*content.sections.insert(at, IniSection{FOLDERS_SECTION, {}});
            }
            // No section and no version to record: there is nothing to remove.
            if (!section) return;
            auto& entries = section->entries;
            // Folders are compared as exact text, so the same folder spelled differently gets an
            // entry of its own.
            auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&folder](const IniEntry& e) { return e.first == folder; });
            if (!folder_version) {
                // The section itself stays, even when this was its last entry.
                if (entry != entries.end()) entries.erase(entry);
            } else if (entry != entries.end()) {
                entry->second = *folder_version;
            } else {
                entries.emplace_back(folder, *folder_version);
            }
        },
        platform);
}

std::vector<IniEntry> folder_versions(Platform platform) {
    std::vector<IniEntry> found;
    // Kept in a local because `section` points into it.
    const IniContent content = read_ini(platform);
    if (const IniSection* section = content.find_section(FOLDERS_SECTION))
        for (const auto& [key, value] : section->entries) found.emplace_back(key, clean_ini_value(value));
    return found;
}

namespace {

// Read-modify-write of the whole file: `change` edits what was read.
void rewrite_settings(const std::function<void(IniContent&)>& change, Platform platform) {
    // The location is worked out once, so what is read and what is replaced are the same path.
    fs::path path = updater_ini_path(platform);
    LoadedFile file = load_file(path);
    std::string where = path_to_utf8(path);
    // Has to come before parsing: an unreadable file has empty bytes, and going on would replace
    // it with only the new values. A missing file passes and is created.
    if (file.state == FileState::Unreadable)
        throw Error("Не удалось прочитать файл настроек " + where + ": " + file.error);
    IniContent content = parse_ini(file.bytes);
    // Rewriting a file the reader could not take in would throw away the
    // game's entries; leave it as it is and say why.
    if (content.state == IniReadState::InvalidText)
        throw Error("Файл настроек " + where + " не в кодировке UTF-8; он оставлен без изменений");
    if (content.state == IniReadState::NoSectionHeader)
        throw Error("Файл настроек " + where + " начинается не с заголовка раздела; он оставлен без изменений");

    // A read that stopped early is let through, since its unread tail is written back. If `change`
    // throws, nothing on disk has been touched.
    change(content);

    fs::path folder = path.parent_path();
    // A bare file name has no parent folder to create. Coming after the refusals, this makes no
    // folder for a rewrite that is turned down.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw Error("Не удалось создать папку " + path_to_utf8(folder) + ": " + error_code_text(ec));
    }
    write_file_atomically(path, format_ini(content, platform));
}

}  // namespace

bool is_enabled_value(const std::string& text) {
    // Like a float conversion, the number may still have blanks inside the quotes.
    std::string cleaned = clean_ini_value(text);
    // A number settles it: "2" is on, "0.0" is off. Only other text is compared with the words,
    // and whatever matches none, empty text included, is off.
    if (std::optional<bool> number = number_is_nonzero(text::trim(cleaned))) return *number;
    const std::string word = ascii_lower(text::trim(text));
    return word == "on" || word == "yes" || word == "true";
}

std::string current_version(Platform platform) {
    std::string value = read_ini_value(VERSION_KEY, "0", platform);
    // The fallback above covers an absent key, this one a key with an empty value.
    return value.empty() ? "0" : value;
}

std::string latest_cached_version(Platform platform) {
    // The installed version stands in for an absent or empty cached one, so the two compare equal
    // and no newer version appears to be known.
    std::string installed = current_version(platform);
    std::string value = read_ini_value(LATEST_VERSION_KEY, installed, platform);
    return value.empty() ? installed : value;
}

bool checks_disabled(Platform platform) { return is_enabled_value(read_ini_value(DISABLE_CHECKS_KEY, "0", platform)); }

bool consume_patch_request(Platform platform) {
    if (!is_enabled_value(read_ini_value(REQUEST_PATCH_KEY, "0", platform))) return false;
    // Cleared before answering, so a request is reported once, and if the write throws the caller
    // never gets true. While writes are held, the "0" is held too and a second call in this
    // process returns false.
    write_ini_values({{REQUEST_PATCH_KEY, "0"}}, platform);
    return true;
}

}  // namespace lumvale
