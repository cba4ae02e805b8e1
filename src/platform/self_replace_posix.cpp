#include <sys/stat.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/self_replace.h"

namespace lumvale {

void make_executable(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw Error(system_error_text("Не удалось прочитать права", path, errno));
    mode_t mode = info.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(path.c_str(), mode) != 0)
        throw Error(system_error_text("Не удалось сделать файл исполняемым", path, errno));
}

void replace_executable(const std::filesystem::path& staged, const std::filesystem::path& target,
                        const std::filesystem::path&, const std::function<void()>&) {
    // A running program keeps the file it was started from; the name goes
    // to the new one.
    replace_file(staged, target);
}

bool replaces_by_moving_aside() { return false; }

}  // namespace lumvale
