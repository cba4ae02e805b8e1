// The process's own facts on POSIX systems: where it runs from, its
// environment, the user and the home folders.
#include "platform/error.h"
#include "platform/platform.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace lumvale {

Platform host_platform() {
#if defined(__APPLE__)
    return Platform::Mac;
#else
    return Platform::Other;
#endif
}

fs::path running_executable() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw Error("Не удалось определить путь программы");
    return fs::canonical(fs::path(buffer.c_str()));
#else
    return fs::canonical("/proc/self/exe");
#endif
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

fs::path resolve_path(const fs::path& path, std::error_code& error) {
    fs::path absolute = fs::absolute(path, error);
    if (error) return {};
    return fs::weakly_canonical(absolute, error);
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

fs::path home_dir() {
    if (auto home = get_env("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path("/");
}

std::optional<fs::path> user_home_dir(const std::string& user) {
    if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return std::nullopt;
}

fs::path path_from_utf8(const std::string& text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::string current_user_sid() { return "S-1-22-1-" + std::to_string(::getuid()); }

}  // namespace lumvale
