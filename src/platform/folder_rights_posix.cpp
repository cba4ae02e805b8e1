#include "platform/folder_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// The folder itself, never what a link at its path names.
bool stat_folder(const fs::path& folder, struct stat& st) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

}  // namespace

FolderTrust folder_trust(const fs::path& folder) noexcept {
    struct stat st {};
    if (!stat_folder(folder, st)) return FolderTrust::Unknown;
    // A group other than root's may hold anybody.
    const bool group_writes = (st.st_mode & S_IWGRP) && st.st_gid != 0;
    if (st.st_uid != 0 || group_writes || (st.st_mode & S_IWOTH)) return FolderTrust::OthersMayChange;
    return FolderTrust::AdministratorsOnly;
}

bool claim_private_folder(const fs::path& folder) noexcept {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return stat_folder(folder, st) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace lumvale
