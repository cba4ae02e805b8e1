/*
 * Turns stored archive names into paths and decides whether they stay below a destination folder.
 * Raw bytes are decoded first; the decoded name is then walked part by part from the destination,
 * and the resulting root and parts are compared with the destination's own. The place a member is
 * written to is built separately, by dropping and cleaning parts, and goes through the same walk
 * and comparison. All of this is text work without shared state; the file system is touched only
 * through the link reader, which callers may leave out.
 */
#include "release/extract_paths.h"

#include <deque>
#include <system_error>

#include "platform/error.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// Code points of the bytes 0x80..0xFF in code page 437.
constexpr char32_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_windows(Platform platform) { return platform == Platform::Windows; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Empty pieces are kept: "a//b/" gives "a", "", "b", "", and an empty text gives one empty part.
// The callers skip them, so doubled, leading and trailing slashes need no handling here.
std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string with_forward_slashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Length of a Windows network-share prefix ("//server/share") at the start
// of `text` (forward slashes only), or 0.
size_t share_prefix_length(std::string_view text) {
    // "//server/share/x" gives 14, the length of "//server/share"; "//server" alone counts whole.
    // A third slash, as in "///x", means there is no server name, so the text is not a share.
    if (text.size() < 3 || text[0] != '/' || text[1] != '/' || text[2] == '/') return 0;
    size_t server_end = text.find('/', 2);
    if (server_end == std::string_view::npos) return text.size();
    size_t share_end = text.find('/', server_end + 1);
    return share_end == std::string_view::npos ? text.size() : share_end;
}

bool has_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

// Case folding for the Windows comparison: ASCII, Latin-1 and Cyrillic
// capitals, which covers the names the game and its users' folders carry.
std::string fold_case(std::string_view text) {
    // The decoding loop below needs well-formed text, so malformed bytes get ASCII folding only.
    if (!is_valid_utf8(text)) return ascii_lower(text);
    std::string out;
    char32_t cp = 0;
    for (size_t pos = 0, length = 0; pos < text.size(); pos += length) {
        length = decode_utf8(text, pos, cp);
        // Latin-1 and the main Cyrillic capitals lie 0x20 below their small letters, U+0400 to
        // U+040F lie 0x50 below: U+0401 becomes U+0451. U+00D7 is the multiplication sign in the
        // middle of the Latin-1 capitals and has no small form.
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x410 && cp <= 0x42F))
            cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
        append_utf8(out, cp);
    }
    return out;
}

bool same_text(const std::string& a, const std::string& b, Platform platform) {
    if (!is_windows(platform)) return a == b;
    return a == b || fold_case(a) == fold_case(b);
}

// Where a relative-or-absolute path text starts, seen from `base`: the
// starting point and the text still to walk.
std::pair<RootedPath, std::string> starting_point(const RootedPath& base, const std::string& text, Platform platform) {
    if (!is_windows(platform)) {
        if (!text.empty() && text[0] == '/') return {RootedPath{"/", {}}, text};
        return {base, text};
    }
    std::string name = with_forward_slashes(text);
    // Tested before the single leading slash further down, since a share starts with one too and
    // would otherwise be placed on the base's root.
    if (size_t share = share_prefix_length(name)) return {RootedPath{name.substr(0, share), {}}, name.substr(share)};
    if (has_drive(name)) {
        std::string drive = name.substr(0, 2);
        std::string rest = name.substr(2);
        // "C:x" on the destination's own drive is relative to the destination;
        // any other drive, or a drive with a separator, starts at that root.
        if ((rest.empty() || rest[0] != '/') && same_text(drive, base.root, platform)) return {base, rest};
        return {RootedPath{drive, {}}, rest};
    }
    // A slash without a drive keeps the base's root but drops its parts: "/x" seen from "C:/game"
    // is "C:/x".
    if (!name.empty() && name[0] == '/') return {RootedPath{base.root, {}}, name};
    return {base, name};
}

// Counted over one whole resolve_member call, so a link that points back to itself cannot keep the
// walk going for ever.
constexpr int MAX_LINKS = 40;

}  // namespace

std::string cp437_to_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) out += c;
        else append_utf8(out, CP437_HIGH[byte - 0x80]);
    }
    return out;
}

std::string decode_member_name(std::string_view raw, bool utf8_flag, Platform platform) {
    std::string name;
    if (utf8_flag) {
        // The whole stored name is checked, bytes after a NUL included, because the cut comes
        // later.
        if (!is_valid_utf8(raw)) throw Error("Недопустимое имя файла в архиве (не UTF-8)");
        name.assign(raw);
    } else {
        name = cp437_to_utf8(raw);
    }
    if (size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    if (is_windows(platform)) name = with_forward_slashes(std::move(name));
    return name;
}

RootedPath split_absolute(const std::string& path, Platform platform) {
    RootedPath result;
    std::string text = path;
    if (is_windows(platform)) {
        text = with_forward_slashes(text);
        // Extended-length prefixes: //?/C:/x and //?/UNC/server/share/x.
        if (text.rfind("//?/UNC/", 0) == 0) text = "//" + text.substr(8);
        else if (text.rfind("//?/", 0) == 0) text = text.substr(4);
        // The extended-length prefix has to be gone by now: "//?/C:/x" would otherwise be read as
        // a share with the root "//?/C:".
        if (size_t share = share_prefix_length(text)) {
            result.root = text.substr(0, share);
            text = text.substr(share);
        } else if (has_drive(text)) {
            result.root = text.substr(0, 2);
            text = text.substr(2);
        }
    } else if (!text.empty() && text[0] == '/') {
        result.root = "/";
    }
    // ".." is kept as an ordinary part here, unlike in resolve_member, which is why the path must
    // already be canonical.
    for (auto& part : split_parts(text))
        if (!part.empty() && part != ".") result.parts.push_back(std::move(part));
    return result;
}

std::string join_rooted(const RootedPath& path, Platform platform) {
    std::string text = path.root;
    if (is_windows(platform) || path.parts.empty()) {
        for (const auto& part : path.parts) text += "/" + part;
        // A bare "C:" would mean the current folder of that drive, so a root without parts gets
        // its slash.
        if (path.parts.empty() && is_windows(platform)) text += "/";
        return text;
    }
    for (size_t i = 0; i < path.parts.size(); ++i) {
        // The POSIX root already ends with a slash, so "/" and "usr" give "/usr", not "//usr".
        if (i > 0 || text.empty() || text.back() != '/') text += "/";
        text += path.parts[i];
    }
    return text;
}

LinkReader host_link_reader() {
    return [](const RootedPath& path) -> std::optional<std::string> {
        fs::path file = path_from_utf8(join_rooted(path, host_platform()));
        std::error_code error;
        // symlink_status looks at the entry itself instead of following it. A path that does not
        // exist yet is no link and counts as an ordinary part.
        if (!fs::is_symlink(fs::symlink_status(file, error))) return std::nullopt;
        fs::path target = fs::read_symlink(file, error);
        if (error) return std::nullopt;
        return path_to_utf8(target);
    };
}

RootedPath resolve_member(const RootedPath& destination, const std::string& name, Platform platform,
                          const LinkReader& links) {
    // The destination's own parts are taken as they stand; only parts added from the name or from
    // a link's target are offered to the reader.
    auto [current, rest] = starting_point(destination, name, platform);
    std::deque<std::string> pending;
    for (auto& part : split_parts(rest)) pending.push_back(std::move(part));
    int links_left = MAX_LINKS;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root ".." has no effect. Below it, nothing stops the walk at the destination:
            // "a/../../x" from "/srv/app" ends at "/srv/x", which is_within then rejects.
            if (!current.parts.empty()) current.parts.pop_back();
            continue;
        }
        current.parts.push_back(std::move(part));
        if (!links || links_left <= 0) continue;
        std::optional<std::string> target = links(current);
        if (!target) continue;
        --links_left;
        // A relative target counts from the folder that holds the link, so the link's own name
        // comes off first.
        current.parts.pop_back();
        std::string link_text = is_windows(platform) ? with_forward_slashes(*target) : *target;
        auto [start, link_rest] = starting_point(current, link_text, platform);
        current = std::move(start);
        auto link_parts = split_parts(link_rest);
        // The target's parts go before the rest of the name and are checked for links in turn.
        // With "/srv/app/l" pointing to "../data", "l/x" leaves "..", "data", "x" to walk and ends
        // at "/srv/data/x".
        pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
    }
    return current;
}

bool is_within(const RootedPath& base, const RootedPath& path, Platform platform) {
    if (!same_text(base.root, path.root, platform)) return false;
    // Also keeps the index into path.parts below in range. Comparing whole parts keeps "/srv/app2"
    // from passing as inside "/srv/app".
    if (path.parts.size() < base.parts.size()) return false;
    for (size_t i = 0; i < base.parts.size(); ++i)
        if (!same_text(base.parts[i], path.parts[i], platform)) return false;
    return true;
}

bool member_is_inside(const RootedPath& destination, const std::string& name, Platform platform,
                      const LinkReader& links) {
    return is_within(destination, resolve_member(destination, name, platform, links), platform);
}

bool target_is_inside(const RootedPath& destination, const std::vector<std::string>& parts, Platform platform,
                      const LinkReader& links) {
    std::string relative;
    // No slash goes before the first part, as a leading one would make starting_point begin at the
    // root instead of the destination. An empty list resolves to the destination itself.
    for (const auto& part : parts) relative += (relative.empty() ? "" : "/") + part;
    return is_within(destination, resolve_member(destination, relative, platform, links), platform);
}

std::vector<std::string> member_parts(const std::string& name, Platform platform) {
    std::string text = name;
    if (is_windows(platform)) {
        text = with_forward_slashes(text);
        // The prefix must go before the characters are replaced, or the drive "C:" would stay as a
        // folder named "C_".
        if (size_t share = share_prefix_length(text)) text = text.substr(share);
        else if (has_drive(text)) text = text.substr(2);
    }
    std::vector<std::string> parts;
    for (auto& part : split_parts(text)) {
        // ".." is dropped here, not applied: "a/../b" lands at "a/b", while resolve_member takes
        // the same name to "b". The two containment tests can therefore look at different paths.
        if (part.empty() || part == "." || part == "..") continue;
        if (is_windows(platform)) {
            for (char& c : part)
                if (c == ':' || c == '<' || c == '>' || c == '|' || c == '"' || c == '?' || c == '*') c = '_';
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
            // Names such as "..." or ".. " pass the exact comparison above but are trimmed to
            // nothing, and are dropped here. "a:b. " becomes "a_b".
            if (part.empty()) continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// back() on an empty string is undefined, hence the first test. A Windows name ending in "\"
// counts only after decode_member_name has turned it into "/".
bool is_directory_member(const std::string& name) { return !name.empty() && name.back() == '/'; }

}  // namespace lumvale
