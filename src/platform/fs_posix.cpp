// Files on POSIX systems: atomic copies, pinned reads, locks, volumes.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/posix_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace lumvale {

std::string system_error_text(const std::string& what, const fs::path& path, int error_code) {
    return what + " " + path_to_utf8(path) + ": " + std::strerror(error_code);
}

using os::rename_over;
using posix::fail_errno;
using posix::write_all;

void posix::write_all(int fd, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail_errno("Не удалось записать", path);
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

namespace {

void sync_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void os::rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Не удалось заменить", to);
    sync_parent(to);
}

namespace {

// Creates the file `path`, where nothing may lie yet (a link neither), with
// `mode` and writes `content` through to the disk; a file not written whole
// is removed again. `failure` names a failed creation.
void create_and_write(const fs::path& path, mode_t mode, std::string_view content, const char* failure) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail_errno(failure, path);
    try {
        write_all(fd, content.data(), content.size(), path);
        if (::fsync(fd) != 0) fail_errno("Не удалось записать", path);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw Error(system_error_text("Не удалось записать", path, error));
    }
}

}  // namespace

void os::write_new_file(const fs::path& path, std::string_view content) {
    // A leftover entry goes first (a link as itself), and the file is
    // created afresh: nothing already lying there is ever written through.
    ::unlink(path.c_str());
    create_and_write(path, 0644, content, "Не удалось записать");
}

void create_private_file(const fs::path& path, std::string_view content) {
    create_and_write(path, 0600, content, "Не удалось создать");
}

void sync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("Не удалось открыть", path);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw Error(system_error_text("Не удалось записать", path, saved));
}

std::optional<VolumeSpace> volume_space(const fs::path& path) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    if (error) return std::nullopt;
    struct stat info {};
    while (::stat(existing.c_str(), &info) != 0) {
        if (!existing.has_relative_path()) return std::nullopt;
        existing = existing.parent_path();
    }
    const fs::space_info space = fs::space(existing, error);
    if (error) return std::nullopt;
    // The mount point: the highest folder above that lies on the same device.
    fs::path volume = existing;
    while (volume.has_relative_path()) {
        struct stat parent {};
        if (::stat(volume.parent_path().c_str(), &parent) != 0 || parent.st_dev != info.st_dev) break;
        volume = volume.parent_path();
    }
    return VolumeSpace{volume, space.available};
}

std::optional<VolumeIdentity> volume_identity(const fs::path& path) {
    struct stat info {};
    struct statvfs volume {};
    if (::stat(path.c_str(), &info) != 0 || ::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    // The device number alone may be given again to the next disk plugged
    // in; the file-system id tells those apart where the system keeps one.
    return VolumeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(volume.f_fsid)};
}

void copy_file_times(const fs::path& source, const fs::path& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) fail_errno("Не удалось прочитать", source);
    struct timespec times[2];
#if defined(__APPLE__)
    times[0] = st.st_atimespec;
    times[1] = st.st_mtimespec;
#else
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
#endif
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) fail_errno("Не удалось изменить время файла", target);
}

// Copies the open file `in` (from its current position to its end) into
// the new file `out`: flushed, with the source's permission bits and times.
void posix::copy_fd_into(int in, int out, const fs::path& source, const fs::path& temp, const CopyHooks& hooks) {
    struct stat st {};
    if (::fstat(in, &st) != 0) fail_errno("Не удалось прочитать", source);
    std::string buffer(1 << 20, '\0');
    [[maybe_unused]] off_t written = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_errno("Не удалось прочитать", source);
        }
        if (got == 0) break;
        if (hooks.on_block) hooks.on_block(std::string_view(buffer.data(), static_cast<size_t>(got)));
        write_all(out, buffer.data(), static_cast<size_t>(got), temp);
#if defined(__linux__)
        // The disk starts on each written block at once, so the flush
        // before the rename waits for the last few only.
        ::sync_file_range(out, written, got, SYNC_FILE_RANGE_WRITE);
        written += got;
#endif
    }
    if (::fchmod(out, st.st_mode & 07777) != 0) fail_errno("Не удалось изменить права", temp);
    if (::fsync(out) != 0) fail_errno("Не удалось записать", temp);
#if defined(__APPLE__)
    struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    if (::futimens(out, times) != 0) fail_errno("Не удалось изменить время файла", temp);
}

void posix::copy_from_fd(int in, const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    // A leftover sibling may be a second name of a game file (an
    // interrupted link_or_copy_atomically): unlinked, never truncated.
    std::error_code stale;
    fs::remove(temp, stale);
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) fail_errno("Не удалось записать", temp);
    try {
        posix::copy_fd_into(in, out, source, temp, hooks);
    } catch (...) {
        ::close(out);
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    if (::close(out) != 0) {
        int saved = errno;
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Error(system_error_text("Не удалось записать", temp, saved));
    }
    try {
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void copy_file_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    if (changing_without_links()) return copy_no_follow(source, target, hooks);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail_errno("Не удалось прочитать", source);
    try {
        posix::copy_from_fd(in, source, target, hooks);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    if (changing_without_links()) return copy_no_follow(source, target, hooks, true);
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (::link(source.c_str(), temp.c_str()) != 0) {
        copy_file_atomically(source, target, hooks);
        return;
    }
    try {
        // The bytes are the source's own; they must be on the disk before
        // the new name is relied on.
        sync_file(temp);
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
        // A target that already named the same file (an interrupted run)
        // leaves the rename nothing to do and the sibling in place.
        fs::remove(temp, ignored);
    } catch (...) {
        fs::remove(temp, ignored);
        throw;
    }
}

PinnedFile::PinnedFile(const fs::path& path, FileHold hold) : path_(path) {
    // Non-blocking, so that a FIFO fails below instead of waiting for a writer.
    const int follow = hold == FileHold::Pinned ? O_NOFOLLOW : 0;
    const int fd = ::open(path.c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail_errno("Не удалось открыть", path);
    // Closed again when refused: a constructor that throws leaves no destructor to.
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    const int error = errno;
    if (!stated || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (!stated) throw Error(system_error_text("Не удалось открыть", path, error));
        throw Error("Не удалось открыть " + path_to_utf8(path) + ": не обычный файл");
    }
    handle_ = fd;
}

PinnedFile::~PinnedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t PinnedFile::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail_errno("Не удалось прочитать", path_);
    }
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat held {};
    struct stat named {};
    // The name must still be this file once it is locked: a holder that
    // ended removes it, and a file opened just before that is no claim.
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        ::close(fd);
        return nullptr;
    }
    try {
        return std::unique_ptr<FileLock>(new FileLock(path, fd));
    } catch (...) {
        ::close(fd);
        return nullptr;
    }
}

FileLock::~FileLock() {
    // Removed while still held, so that no one takes the name for a claim in between.
    struct stat held {};
    struct stat named {};
    if (::fstat(static_cast<int>(handle_), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
}

std::size_t PinnedFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_errno("Не удалось прочитать", path_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::uint64_t PinnedFile::size() {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) fail_errno("Не удалось прочитать", path_);
    return static_cast<std::uint64_t>(st.st_size);
}

bool is_link(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool remove_tree(const fs::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISDIR(st.st_mode)) {
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            posix::remove_folder_content(folder);
            ::close(folder);
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    } else {
        ::unlink(path.c_str());
    }
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace lumvale
