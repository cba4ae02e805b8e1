// Path rules of the archive extraction: how a stored member name is decoded,
// whether it stays inside the destination, and where its file lands. Pure
// text rules with the platform as a parameter, so the Windows rules run in
// tests on any host. No third-party dependency.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lumvale {

// Code page 437 bytes as UTF-8 text.
std::string cp437_to_utf8(std::string_view raw);

// A stored member name as the extraction uses it: UTF-8 when `utf8_flag`
// (general-purpose bit 11) is set, code page 437 otherwise; cut at its first
// NUL; on Windows every "\" read as "/". Throws Error when a name flagged as
// UTF-8 is not valid UTF-8.
std::string decode_member_name(std::string_view raw, bool utf8_flag, Platform platform = host_platform());

// An absolute path split into its root and its parts. The root is "/" on
// POSIX; on Windows a drive ("C:") or a network share ("//server/share").
struct RootedPath {
    std::string root;
    std::vector<std::string> parts;
};

// Splits an absolute path (the canonical destination). Windows paths may use
// either separator.
RootedPath split_absolute(const std::string& path, Platform platform = host_platform());
std::string join_rooted(const RootedPath& path, Platform platform = host_platform());

// Reads a symbolic link: the link's target text when `path` is a link,
// nullopt otherwise.
using LinkReader = std::function<std::optional<std::string>(const RootedPath& path)>;

// The link reader of this host's file system.
LinkReader host_link_reader();

// Joins the destination with a member name under the platform's path rules
// and makes the result absolute: ".." applied, links followed (when a reader
// is given) from left to right.
RootedPath resolve_member(const RootedPath& destination, const std::string& name, Platform platform,
                          const LinkReader& links = {});

// True when `path` is `base` itself or lies below it, compared part by part
// (without letter case on Windows).
bool is_within(const RootedPath& base, const RootedPath& path, Platform platform);

// The containment test: does the member resolve inside the destination?
bool member_is_inside(const RootedPath& destination, const std::string& name, Platform platform,
                      const LinkReader& links = {});

// The same test for the place a member is written to: the destination
// followed by `parts` (from member_parts), links followed. Both tests must
// pass, so that nothing the name does not show (a link on the written path,
// a character replaced or trimmed on Windows) leads elsewhere.
bool target_is_inside(const RootedPath& destination, const std::vector<std::string>& parts, Platform platform,
                      const LinkReader& links = {});

// Where a member lands below the destination: its name split at "/" (and "\"
// on Windows), with a drive or share prefix, empty parts, "." and ".."
// dropped, and on Windows the characters :<>|"?* replaced by "_" and
// trailing dots and blanks removed.
std::vector<std::string> member_parts(const std::string& name, Platform platform = host_platform());

// A name that ends with "/" is a directory entry.
bool is_directory_member(const std::string& name);

}  // namespace lumvale
