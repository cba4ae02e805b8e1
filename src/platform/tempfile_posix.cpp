/*
 * Creates temporary files on POSIX and can hold one for reading once its content is confirmed.
 * HeldTempFile writes through the descriptor that created the file, notes its device and inode,
 * closes it, then opens the name again and accepts it only when identity, type and bytes all
 * match. That identity also guards the later removals by name, so another file put there stays.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

fs::path temp_folder() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir;
}

// A new file from `prefix`, random characters and `suffix`, open for writing
// through `fd`.
fs::path make_temp_file(std::string_view prefix, std::string_view suffix, int& fd) {
    const fs::path dir = temp_folder();
    // mkstemps fills in the six X within this string and finds them by the suffix length: prefix
    // "a-" and suffix ".txt" give a-XXXXXX.txt and a length of 4.
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // mkstemps creates the file with O_EXCL and mode 0600.
    fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(system_error_text("Не удалось создать временный файл в", dir, errno));
    return fs::absolute(fs::path(pattern));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Unlinks `path` only while it still names the file `written`.
void remove_if_same(const fs::path& path, const struct stat& written) {
    // lstat, because a link put at the name must be judged by its own inode, not by the file it
    // leads to.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && same_file(named, written)) ::unlink(path.c_str());
}

bool write_all(int fd, std::string_view content) {
    for (size_t done = 0; done < content.size();) {
        const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

// The whole content through `fd` from its start, at most `limit` bytes.
bool read_back(int fd, std::string& bytes, size_t limit) {
    bytes.clear();
    char buffer[16384];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(buffer, static_cast<size_t>(got));
        // Too long is already a mismatch for the caller, so reading stops: with 10 bytes expected,
        // a first block of 16384 ends the loop, and a growing file cannot keep it going.
        if (bytes.size() > limit) return true;
        at += got;
    }
}

}  // namespace

fs::path create_temp_file(std::string_view prefix, std::string_view suffix) {
    int fd = -1;
    fs::path path = make_temp_file(prefix, suffix, fd);
    ::close(fd);
    return path;
}

HeldTempFile::HeldTempFile(std::string_view prefix, std::string_view suffix, std::string_view content,
                           const std::function<void(const fs::path&)>& before_hold) {
    int writer = -1;
    path_ = make_temp_file(prefix, suffix, writer);
    struct stat written {};
    if (::fstat(writer, &written) != 0 || !write_all(writer, content)) {
        const int error = errno;
        ::unlink(path_.c_str());
        ::close(writer);
        throw Error(system_error_text("Не удалось записать", path_, error));
    }
    ::close(writer);
    if (before_hold) {
        try {
            before_hold(path_);
        } catch (...) {
            // The destructor does not run when a constructor throws, so the file is removed here.
            remove_if_same(path_, written);
            throw;
        }
    }

    // Held for reading alone, and only when it is still the file written with
    // the bytes written.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A symbolic link at the name ends up here through O_NOFOLLOW. A FIFO opens without waiting
    // thanks to O_NONBLOCK and is turned away by S_ISREG below.
    if (reader < 0) {
        const int error = errno;
        remove_if_same(path_, written);
        throw Error(system_error_text("Не удалось удержать", path_, error));
    }
    struct stat held {};
    std::string bytes;
    if (::fstat(reader, &held) != 0 || !same_file(held, written) || !S_ISREG(held.st_mode) ||
        !read_back(reader, bytes, content.size()) || bytes != content) {
        ::close(reader);
        remove_if_same(path_, written);
        throw Error("Не удалось удержать " + path_to_utf8(path_) + ": файл изменили, пока его записывали");
    }
    handle_ = reader;
    volume_ = static_cast<std::uint64_t>(held.st_dev);
    index_ = static_cast<std::uint64_t>(held.st_ino);
}

void HeldTempFile::let_go() noexcept {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));
    // Makes a second call, such as the destructor's, a no-op instead of closing a number that may
    // be in use again.
    handle_ = -1;
}

HeldTempFile::~HeldTempFile() {
    // Removed while still held, so that the name is judged by the file held.
    struct stat held {};
    // same_file compares only these two fields. While the descriptor is open the inode cannot be
    // reused, so no other file can match.
    held.st_dev = static_cast<dev_t>(volume_);
    held.st_ino = static_cast<ino_t>(index_);
    remove_if_same(path_, held);
    let_go();
}

}  // namespace lumvale
