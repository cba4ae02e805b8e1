// Folders and files on POSIX systems reached without following a link:
// every step opened relative to the folder above with O_NOFOLLOW.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/posix_util.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

using posix::fail_errno;
using posix::remove_folder_content;
using posix::write_all;

namespace {

// Sole owner of one descriptor, with -1 for none. It closes on scope exit, so the functions below
// can throw in mid-walk without leaking a folder.
class FolderFd {
public:
    explicit FolderFd(int fd) : fd_(fd) {}
    ~FolderFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership without closing: the caller must store or close the number it gets.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The old descriptor is closed first, so `fd` must not be the one already held.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Asked after an open has failed, to tell a link from other causes, since errno alone does not
// settle it. The look may change errno itself, so callers save it beforehand.
bool is_link_at(int folder, const char* name) {
    struct stat st {};
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens base and walks `count` parts down, creating missing folders;
// `shown` follows along for messages.
void walk_folders(FolderFd& folder, fs::path& shown, const std::vector<fs::path>& parts, std::size_t count) {
    // Without O_NOFOLLOW, so a base that is itself a link is followed; the refusal starts with
    // parts[0].
    folder.reset(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) fail_errno("Не удалось открыть папку", shown);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        shown /= parts[i];
        // EEXIST is also what a link or a plain file of that name gives; the openat below tells
        // them from a real folder.
        if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) fail_errno("Не удалось создать папку", shown);
        const int next = ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (is_link_at(folder.get(), name)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
            throw Error(system_error_text("Не удалось создать папку", shown, error));
        }
        // Closes the folder above, so between turns only the deepest folder reached is open.
        folder.reset(next);
    }
}

// The names in the open folder `folder`, read through it.
std::vector<std::string> list_names(int folder) {
    std::vector<std::string> names;
    // closedir also closes the descriptor that fdopendir was given, so the listing works on a
    // duplicate and the caller's `folder` stays open.
    const int listed = ::dup(folder);
    if (listed < 0) return names;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return names;
    }
    // The copy shares the position of `folder`: a second listing starts over.
    ::rewinddir(dir);
    // The names are gathered in full before the caller deletes anything, so removals do not
    // disturb a running readdir.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Removal recurses into what is listed here: letting ".." through would lead it out of the
        // folder.
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes the entry `name` of the open folder `folder`: a link or file
// unlinked, a real folder opened without following a link, emptied in turn
// and removed.
void remove_entry_at(int folder, const char* name) {
    struct stat st {};
    // Reports nothing on failure; HeldFolder::remove looks again afterwards to learn the outcome.
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Swapped for a link since the look: O_NOFOLLOW refuses it, and the
        // link is unlinked below as any file.
        const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            // Recursion: this lists the child and calls remove_entry_at for each name. One
            // descriptor stays open per level, so the nesting that can be removed is bounded by
            // the process's descriptor limit.
            remove_folder_content(child);
            ::close(child);
            // Only an empty folder can go this way, so an entry that could not be deleted keeps
            // its folder, and those above it, in place.
            if (::unlinkat(folder, name, AT_REMOVEDIR) == 0) return;
        }
    }
    ::unlinkat(folder, name, 0);
}

// A name of one entry of a folder, nothing that could lead out of it.
bool single_name(const std::string& name) {
    // The slash matters most: with "a/b", O_NOFOLLOW would guard only "b" and a link at "a" would
    // be followed, and with an absolute "/a" the *at calls ignore the folder descriptor
    // altogether.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// The descriptor remains the caller's. Failures show only in that the folder is not empty
// afterwards.
void posix::remove_folder_content(int folder) {
    for (const std::string& name : list_names(folder)) remove_entry_at(folder, name.c_str());
}

void create_folders_no_follow(const fs::path& base, const std::vector<fs::path>& parts) {
    FolderFd folder(-1);
    fs::path shown = base;
    walk_folders(folder, shown, parts, parts.size());
}

NoFollowFile::NoFollowFile(const fs::path& base, const std::vector<fs::path>& parts) {
    // Must come first: with no parts, size() - 1 below would wrap to a huge count and back() would
    // be undefined.
    if (parts.empty()) throw Error("Не удалось записать " + path_to_utf8(base) + ": пустое имя файла");
    FolderFd folder(-1);
    fs::path shown = base;
    // Walks all parts but the last: {"fonts", "a", "x.ttf"} makes base/fonts/a, and `shown` ends
    // as that folder's path.
    walk_folders(folder, shown, parts, parts.size() - 1);
    path_ = shown / parts.back();
    const char* name = parts.back().c_str();
    // Non-blocking, so that a FIFO without a reader fails instead of waiting.
    const int fd = ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (is_link_at(folder.get(), name)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(path_));
        throw Error(system_error_text("Не удалось записать", path_, error));
    }
    handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno("Не удалось записать", path_);
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось записать " + path_to_utf8(path_) + ": не обычный файл");
    // Emptied here and not by O_TRUNC at the open, so nothing is cut before the entry has proved
    // to be a regular file.
    if (::ftruncate(fd, 0) != 0) fail_errno("Не удалось записать", path_);
    // Non-blocking mode was needed for the open alone; the writes that follow expect a blocking
    // descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail_errno("Не удалось записать", path_);
}

// Ends with the folder in handle_ and the one above it in parent_. For "/a/b", `folder` goes from
// "/" to "/a" to "/a/b" while `above` goes from none to "/" to "/a". For "/" itself the loop does
// not run and parent_ stays -1, so remove_self refuses it.
HeldFolder::HeldFolder(const fs::path& path) : path_(absolute_path(path).lexically_normal()) {
    // A trailing slash leaves an empty last part, which openat cannot open and which would give
    // remove_self an empty name.
    if (!path_.has_filename() && path_.has_relative_path()) path_ = path_.parent_path();  // "…/Lumvale/"
    // Walked down from the root one folder at a time, none of them a link:
    // the folder opened is the one the path names as written.
    FolderFd folder(::open(path_.root_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) fail_errno("Не удалось открыть папку", path_);
    FolderFd above(-1);
    fs::path shown = path_.root_path();
    for (const fs::path& part : path_.relative_path()) {
        shown /= part;
        const int next = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (is_link_at(folder.get(), part.c_str())) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
            throw Error(system_error_text("Не удалось открыть папку", shown, error));
        }
        // Shifts the pair down one level: reset closes the former upper folder, and the current
        // one takes its place without being closed.
        above.reset(folder.release());
        folder.reset(next);
    }
    // Handed over last: a constructor that throws runs no destructor, so until this point the
    // FolderFd locals do the closing.
    handle_ = folder.release();
    parent_ = above.release();
}

HeldFolder::~HeldFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (parent_ >= 0) ::close(static_cast<int>(parent_));
}

std::vector<fs::path> HeldFolder::names() const {
    std::vector<fs::path> names;
    if (handle_ < 0) return names;
    for (const std::string& name : list_names(static_cast<int>(handle_))) names.emplace_back(name);
    return names;
}

std::optional<std::string> HeldFolder::read_file(const fs::path& name, std::size_t limit) const {
    const fs::path shown = path_ / name;
    if (handle_ < 0 || !single_name(name.native())) throw Error("Не удалось открыть " + path_to_utf8(shown));
    // O_NOFOLLOW makes a link fail here rather than be read through. O_NONBLOCK lets a FIFO open
    // at once, for the type check below to refuse.
    const int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail_errno("Не удалось открыть", shown);
    }
    FolderFd file(fd);  // closes it whatever happens
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno("Не удалось открыть", shown);
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось открыть " + path_to_utf8(shown) + ": не обычный файл");
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal came before any data was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            fail_errno("Не удалось прочитать", shown);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Counted from what was read, not from st_size, so a file that grows meanwhile is caught
        // too. Exactly `limit` bytes pass; the excess held in memory is at most one buffer.
        if (content.size() > limit) throw Error("Не удалось прочитать " + path_to_utf8(shown) + ": файл слишком велик");
    }
    return content;
}

void HeldFolder::move_over(const fs::path& name, const HeldFolder& destination, const fs::path& new_name) const {
    const fs::path shown = path_ / name;
    if (handle_ < 0 || destination.handle_ < 0 || !single_name(name.native()) || !single_name(new_name.native()))
        throw Error("Не удалось переименовать " + path_to_utf8(shown));
    // renameat would move a link or a folder without complaint, so the type is looked at first,
    // without following.
    struct stat st {};
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail_errno("Не удалось переименовать", shown);
    if (S_ISLNK(st.st_mode)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось переименовать " + path_to_utf8(shown) + ": не обычный файл");
    // Both names must be on one file system: across two, renameat fails and the error is thrown,
    // with no fallback to a copy.
    if (::renameat(static_cast<int>(handle_), name.c_str(), static_cast<int>(destination.handle_), new_name.c_str()) !=
        0)
        fail_errno("Не удалось заменить", destination.path_ / new_name);
    ::fsync(static_cast<int>(destination.handle_));
}

bool HeldFolder::remove(const fs::path& name) noexcept {
    try {
        if (handle_ < 0 || !single_name(name.native())) return false;
        const int folder = static_cast<int>(handle_);
        remove_entry_at(folder, name.c_str());
        struct stat st {};
        // Judged by a fresh look, so a name that was never there also gives true. Only ENOENT
        // counts as gone; a look that fails for another reason gives false.
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    } catch (...) {
        return false;
    }
}

bool HeldFolder::remove_self() noexcept {
    // Both descriptors move into owners and the members are cleared first, so each return closes
    // them and later calls on this object find no open folder.
    FolderFd folder(static_cast<int>(handle_));
    FolderFd above(static_cast<int>(parent_));
    handle_ = parent_ = -1;
    if (folder.get() < 0 || above.get() < 0) return false;
    // There is no removing a folder through its own descriptor: its name in
    // the folder above goes, and only while that name is still this folder.
    struct stat held {};
    struct stat named {};
    const fs::path name = path_.filename();
    // Device and inode together identify a folder. If this one was renamed and another put under
    // its name, the inode differs and nothing is removed; the open descriptor keeps the number
    // from being reused meanwhile.
    if (::fstat(folder.get(), &held) != 0 || ::fstatat(above.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    return ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Ignores the result of closing; a caller who needs to know of a failed final write calls close()
// first.
NoFollowFile::~NoFollowFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Needs an open file: after close() the handle is -1.
void NoFollowFile::write(const void* data, std::size_t size) {
    write_all(static_cast<int>(handle_), static_cast<const char*>(data), size, path_);
}

void NoFollowFile::close() {
    const int fd = static_cast<int>(handle_);
    // Cleared before the attempt, so the destructor does not close the number again, even after a
    // failure; by then it may belong to another file.
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail_errno("Не удалось записать", path_);
}

void HeldFolder::make_folder(const fs::path& name) const {
    const fs::path shown = path_ / name;
    if (handle_ < 0 || !single_name(name.native())) throw Error("Не удалось создать папку " + path_to_utf8(shown));
    const int folder = static_cast<int>(handle_);
    if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) fail_errno("Не удалось создать папку", shown);
    struct stat st {};
    // mkdirat's EEXIST does not say what is there, so the entry is examined as itself: only a real
    // folder passes.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("Не удалось создать папку", shown);
    if (S_ISLNK(st.st_mode)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
    if (!S_ISDIR(st.st_mode)) throw Error("Не удалось создать папку " + path_to_utf8(shown) + ": это не папка");
}

// Fills a sibling of the target, by hard link or by copy, and then renames it over the target. A
// failure before the rename drops the sibling and leaves the old target as it was.
void HeldFolder::copy_to(const fs::path& name, const HeldFolder& destination, const fs::path& new_name,
                         const CopyHooks& hooks, bool second_name) const {
    const fs::path source = path_ / name;
    if (handle_ < 0 || destination.handle_ < 0 || !single_name(name.native()) || !single_name(new_name.native()))
        throw Error("Не удалось скопировать " + path_to_utf8(source));
    const int from = static_cast<int>(handle_), to = static_cast<int>(destination.handle_);
    FolderFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        const int error = errno;
        if (is_link_at(from, name.c_str())) throw LinkInPath("Ссылка на пути: " + path_to_utf8(source));
        throw Error(system_error_text("Не удалось прочитать", source, error));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail_errno("Не удалось прочитать", source);
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось прочитать " + path_to_utf8(source) + ": не обычный файл");
    // Back to blocking now that the entry is known to be a regular file.
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_errno("Не удалось прочитать", source);

    fs::path temp_name = new_name;
    // The sibling lies in the destination folder, so the final rename stays within one folder.
    temp_name += COPY_TEMP_SUFFIX;
    const fs::path temp = destination.path_ / temp_name;
    // A leftover sibling is unlinked, never written through.
    ::unlinkat(to, temp_name.c_str(), 0);
    auto drop = [&] { ::unlinkat(to, temp_name.c_str(), 0); };
    // The open file's own second name: linkat names the entry, never what a link there names.
    const bool linked = second_name && ::linkat(from, name.c_str(), to, temp_name.c_str(), 0) == 0;
    // A refused link, as between two file systems, is no error: the copy branch takes over.
    if (linked) {
        // No data was copied and there is no output descriptor, so the flush goes through the
        // source's own.
        if (::fsync(in.get()) != 0) {
            drop();
            fail_errno("Не удалось записать", temp);
        }
    } else {
        // O_EXCL fails if the name has reappeared since it was unlinked, so the data goes into a
        // newly made file. Mode 0600 gives access to the owner alone.
        FolderFd out(::openat(to, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) fail_errno("Не удалось записать", temp);
        try {
            posix::copy_fd_into(in.get(), out.get(), source, temp, hooks);
        } catch (...) {
            drop();
            throw;
        }
        // Closed by hand so that a late write error is seen; release() keeps the destructor from
        // closing it a second time.
        if (::close(out.release()) != 0) {
            // drop() makes a system call that may overwrite errno.
            const int saved = errno;
            drop();
            throw Error(system_error_text("Не удалось записать", temp, saved));
        }
    }
    try {
        // The sibling is complete here and the target still untouched, so a hook that throws
        // cancels the replacement.
        if (hooks.before_rename) hooks.before_rename(temp);
        if (::renameat(to, temp_name.c_str(), to, new_name.c_str()) != 0)
            fail_errno("Не удалось заменить", destination.path_ / new_name);
        ::fsync(to);
        // A target that already named the same file leaves the rename nothing to do.
        if (linked) drop();
    } catch (...) {
        drop();
        throw;
    }
}

// The same staging as copy_to, within one folder: "a.json" is written as "a.json.tmp" and then
// renamed.
void HeldFolder::write_file(const fs::path& name, std::string_view content) const {
    const fs::path target = path_ / name;
    if (handle_ < 0 || !single_name(name.native())) throw Error("Не удалось записать " + path_to_utf8(target));
    const int folder = static_cast<int>(handle_);
    fs::path temp_name = name;
    temp_name += ".tmp";
    const fs::path temp = path_ / temp_name;
    ::unlinkat(folder, temp_name.c_str(), 0);
    FolderFd out(::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) fail_errno("Не удалось записать", temp);
    try {
        write_all(out.get(), content.data(), content.size(), temp);
        // Flushed before the rename; otherwise a crash could leave the final name on a file whose
        // data never reached the disk.
        if (::fsync(out.get()) != 0) fail_errno("Не удалось записать", temp);
        if (::close(out.release()) != 0) fail_errno("Не удалось записать", temp);
        if (::renameat(folder, temp_name.c_str(), folder, name.c_str()) != 0) fail_errno("Не удалось заменить", target);
        ::fsync(folder);
    } catch (...) {
        ::unlinkat(folder, temp_name.c_str(), 0);
        throw;
    }
}

}  // namespace lumvale
