// Host facts: which platform we run on, where the executable and the user's
// folders are, the environment. Functions whose behaviour depends on the
// platform take a Platform value so both layouts can be tested on any host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lumvale {

// Windows, macOS, or any other system (which uses the Windows game layout).
enum class Platform { Windows, Mac, Other };

Platform host_platform();

// "\r\n" on Windows, "\n" elsewhere.
const char* line_separator(Platform platform = host_platform());

// Absolute path of the running executable, symbolic links resolved.
std::filesystem::path running_executable();

// Environment variable, or nullopt when unset. Values are UTF-8.
std::optional<std::string> get_env(const std::string& name);
// Set (or with nullopt, unset) an environment variable of this process.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The current user's home folder.
std::filesystem::path home_dir();
// Home folder of a named user; nullopt when there is no such user.
std::optional<std::filesystem::path> user_home_dir(const std::string& user);

// `path` made absolute by the platform's own rules; on Windows drive-relative
// forms and network paths (\\server\share\x) included, which GCC's
// std::filesystem::absolute gets wrong there. A path that cannot be made
// absolute is returned as given.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// What std::filesystem::weakly_canonical promises, on Windows too: `path`
// made absolute, its existing leading part resolved by the system (symbolic
// links, junctions, mount points, network paths), the rest appended as
// written. GCC's version under MinGW resolves no junction and no network path.
std::filesystem::path resolve_path(const std::filesystem::path& path, std::error_code& error);
// The same; throws std::filesystem::filesystem_error on failure.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The security identifier ("S-1-5-21-…") of the user signed in to this
// process's session: the player also in a twin elevated with another
// account's credentials. Off Windows the user id in the same form
// ("S-1-22-1-<uid>"). Empty when it cannot be told.
std::string current_user_sid();

// UTF-8 text <-> path, independent of the process locale.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace lumvale
