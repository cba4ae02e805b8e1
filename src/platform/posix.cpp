// POSIX implementation of the platform layer (macOS and other systems).
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/self_image.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace lumvale {

// Implements file, process and folder operations on POSIX system calls, with inert answers for the
// Windows-only ones. New content goes to a sibling temporary file, is flushed and then renamed
// over the target, so a reader sees either the old file or the whole new one. Child processes go
// through spawn_raw, which tells a failed exec from a started program before it returns. The last
// part works relative to open folder descriptors and refuses links on the way, so renaming a
// folder meanwhile cannot redirect it. Most failures become Error with the errno text; noexcept
// functions report through their return value.
Platform host_platform() {
#if defined(__APPLE__)
    return Platform::Mac;
#else
    return Platform::Other;
#endif
}

// Any platform other than Windows gets a bare line feed; the argument decides, not the system this
// runs on.
const char* line_separator(Platform platform) { return platform == Platform::Windows ? "\r\n" : "\n"; }

fs::path running_executable() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With a null buffer and size 0 the call only stores the needed size, terminating zero
    // included, which sizes the buffer for the second call.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw Error("Не удалось определить путь программы");
    // Going through c_str() cuts the path at its terminating zero, so padding in the buffer does
    // not become part of the name. canonical then resolves links and needs the file to exist.
    return fs::canonical(fs::path(buffer.c_str()));
#else
    return fs::canonical("/proc/self/exe");
#endif
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // Falls back to the path as given when the current folder cannot be determined, so the result
    // may still be relative.
    return error ? path : absolute;
}

fs::path resolve_path(const fs::path& path, std::error_code& error) {
    // Made absolute first, because weakly_canonical can leave a relative path relative when its
    // first part does not exist. Links are resolved in the part that exists; the rest is only
    // normalised, so the path may name something not created yet.
    fs::path absolute = fs::absolute(path, error);
    if (error) return {};
    return fs::weakly_canonical(absolute, error);
}

// An unset variable gives nullopt, while one set to nothing gives an empty string; home_dir relies
// on the difference being visible.
std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// nullopt removes the variable, so a value saved with get_env can be put back exactly, including
// the unset state. The environment is shared by the whole process, and changing it while another
// thread reads it is a data race.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

fs::path home_dir() {
    // An empty HOME counts as unset, otherwise paths built on it would silently become relative.
    // Next comes the password database entry of the real user, then the root folder.
    if (auto home = get_env("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path("/");
}

std::optional<fs::path> user_home_dir(const std::string& user) {
    // getpwnam returns a pointer to static storage that the next lookup may overwrite, so the
    // folder is copied into a path at once. An unknown user gives nullopt.
    if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return std::nullopt;
}

// Native paths here are plain bytes, so neither this function nor its inverse converts or
// validates anything.
fs::path path_from_utf8(const std::string& text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

// ---- files ---------------------------------------------------------------

std::string system_error_text(const std::string& what, const fs::path& path, int error_code) {
    // The error number is a parameter rather than read from errno, so callers can save it before
    // cleanup calls overwrite it.
    return what + " " + path_to_utf8(path) + ": " + std::strerror(error_code);
}

namespace {

// Reads errno itself, so it must directly follow the failed call, with no close or other system
// call in between.
[[noreturn]] void fail_errno(const std::string& what, const fs::path& path) {
    throw Error(system_error_text(what, path, errno));
}

void write_all(int fd, const char* data, size_t size, const fs::path& path) {
    // write may take only part of the data. For 10000 bytes with 4096 accepted, the pointer moves
    // on by 4096 and 5904 remain for the next round. An interrupted call is repeated with nothing
    // advanced.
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

// A rename is an entry in the folder, so the folder itself needs flushing for the new name to
// survive a power loss. This is best effort: the rename has already happened, and a failure here
// is not reported.
void sync_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare file name such as "a.txt" has no parent part; its folder is the current one.
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// rename swaps the name in one step but only within one file system, which is why the temporary
// files here are siblings of their targets.
void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Не удалось заменить", to);
    sync_parent(to);
}

}  // namespace

void replace_file(const fs::path& from, const fs::path& to) {
    // When the link-refusing mode is on, the whole replacement is handed to rename_no_follow;
    // otherwise it is a plain rename followed by a flush of the folder.
    if (changing_without_links()) {
        rename_no_follow(from, to);
        return;
    }
    rename_over(from, to);
}

// The order is write, flush, close, rename. Renaming before the flush could leave the target name
// on an empty or partial file after a crash.
void write_file_atomically(const fs::path& target, std::string_view content) {
    fs::path temp = target;
    // The suffix is appended to the full name, so "a.json" becomes "a.json.tmp" in the same
    // folder. Two writers of one target would share that name, so they must not run at once.
    temp += ".tmp";
    // A leftover temporary file goes first (a link as itself), and the new one
    // is created afresh: nothing already lying there is ever written through.
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("Не удалось записать", temp);
    try {
        write_all(fd, content.data(), content.size(), temp);
        if (::fsync(fd) != 0) fail_errno("Не удалось записать", temp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // old content is given up.
    if (::close(fd) != 0) fail_errno("Не удалось записать", temp);
    rename_over(temp, target);
}

void sync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("Не удалось открыть", path);
    int rc = ::fsync(fd);
    // close may change errno, so the fsync error is saved before the descriptor is released.
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw Error(system_error_text("Не удалось записать", path, saved));
}

std::optional<VolumeSpace> volume_space(const fs::path& path) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    if (error) return std::nullopt;
    struct stat info {};
    // The path may not exist yet, so the loop climbs to the nearest existing ancestor: for
    // /data/new/file with only /data present, it is /data that gets measured. At the root there is
    // nowhere left to climb and the answer is nullopt.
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
        // Device numbers are compared with the starting folder's. From /mnt/disk/a, with a disk
        // mounted on /mnt/disk, the climb stops there because /mnt has another st_dev. A parent
        // that cannot be read also ends it.
        if (::stat(volume.parent_path().c_str(), &parent) != 0 || parent.st_dev != info.st_dev) break;
        volume = volume.parent_path();
    }
    // available is the space an unprivileged process may use, which can be less than the free
    // space.
    return VolumeSpace{volume, space.available};
}

std::optional<VolumeIdentity> volume_identity(const fs::path& path) {
    struct stat info {};
    struct statvfs volume {};
    // Unlike volume_space this does not climb to an ancestor: a path that does not exist has no
    // identity.
    if (::stat(path.c_str(), &info) != 0 || ::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    // The device number alone may be given again to the next disk plugged
    // in; the file-system id tells those apart where the system keeps one.
    return VolumeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(volume.f_fsid)};
}

void copy_file_times(const fs::path& source, const fs::path& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) fail_errno("Не удалось прочитать", source);
    // utimensat expects the access time at index 0 and the modification time at index 1; swapping
    // them would go unnoticed by the compiler.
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

void copy_file_atomically(const fs::path& source, const fs::path& target) {
    // Empty hooks are fine, since each one is tested before it is called.
    copy_file_atomically(source, target, CopyHooks{});
}

namespace {

// copy_file_atomically from a file open for reading at `in` (read from its
// current position to its end; `in` stays open). `source` names it in errors.
void copy_from_fd(int in, const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    struct stat st {};
    // Mode and times are taken before the first read, because reading may itself move the source's
    // access time.
    if (::fstat(in, &st) != 0) fail_errno("Не удалось прочитать", source);
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    // A leftover sibling may be a second name of a game file (an
    // interrupted link_or_copy_atomically): unlinked, never truncated.
    std::error_code stale;
    fs::remove(temp, stale);
    // Only the owner can open the copy while it is being filled; the source's mode is applied once
    // the content is complete. O_EXCL makes the open fail if the name is still there after the
    // removal.
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) fail_errno("Не удалось записать", temp);
    try {
        std::string buffer(1 << 20, '\0');
        // Offset of the next block, needed only by the Linux write-back call below, so it goes
        // unused elsewhere.
        [[maybe_unused]] off_t written = 0;
        for (;;) {
            ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_errno("Не удалось прочитать", source);
            }
            if (got == 0) break;
            // The hook sees each block before it is written, in file order and at most 1 MiB at a
            // time. An exception from it abandons the copy and removes the temporary file.
            if (hooks.on_block) hooks.on_block(std::string_view(buffer.data(), static_cast<size_t>(got)));
            write_all(out, buffer.data(), static_cast<size_t>(got), temp);
#if defined(__linux__)
            // The disk starts on each written block at once, so the flush
            // before the rename waits for the last few only.
            ::sync_file_range(out, written, got, SYNC_FILE_RANGE_WRITE);
            written += got;
#endif
        }
        // The mask keeps the nine permission bits plus setuid, setgid and sticky. fchmod ignores
        // the umask, so the copy gets exactly the source's mode, and doing it before fsync puts it
        // under the same flush.
        if (::fchmod(out, st.st_mode & 07777) != 0) fail_errno("Не удалось изменить права", temp);
        if (::fsync(out) != 0) fail_errno("Не удалось записать", temp);
#if defined(__APPLE__)
        struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
        struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
        // Set after the last write, because each write moves the modification time to now.
        if (::futimens(out, times) != 0) fail_errno("Не удалось изменить время файла", temp);
    } catch (...) {
        ::close(out);
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    if (::close(out) != 0) {
        // Saved because removing the temporary file may overwrite errno. The descriptor is not
        // closed again: after a failed close its number may already belong to another file.
        int saved = errno;
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Error(system_error_text("Не удалось записать", temp, saved));
    }
    try {
        // The hook gets a finished, closed and flushed file and can still veto it: throwing here
        // removes the copy and leaves the target as it was.
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

// The running image, opened once (see open_self_image).
struct SelfImage {
    // Guards the fields below, and is held through a whole copy as well, because copies share the
    // one descriptor and its file position.
    std::mutex mutex;
    int fd = -1;
    // The errno of the failed open, kept so that a later copy_self_image can report the original
    // cause.
    int error = 0;
    // Means that opening was tried, not that it worked; success is fd >= 0.
    bool opened = false;
};

// A function-local static is built once, on first use, even with several threads calling. The
// descriptor stays open for the rest of the process's life.
SelfImage& self_image() {
    static SelfImage image;
    return image;
}

void open_self_image_locked(SelfImage& image) {
    // One attempt only. Trying again after a failure could pick up a different file put at the
    // same path since.
    if (image.opened) return;
    image.opened = true;
#if defined(__APPLE__)
    try {
        image.fd = ::open(running_executable().c_str(), O_RDONLY | O_CLOEXEC);
    } catch (...) {
        image.fd = -1;
        // running_executable reports by exception and may leave errno meaningless, so a definite
        // code is set for the check below to store.
        errno = ENOENT;
    }
#else
    // The kernel's link to the image this process runs, whatever its path
    // names now.
    image.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
#endif
    if (image.fd < 0) image.error = errno;
}

}  // namespace

void copy_file_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    // The source's last component may be a link and is followed; the copy takes the content, mode
    // and times of the file behind it.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail_errno("Не удалось прочитать", source);
    try {
        copy_from_fd(in, source, target, hooks);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

// Calling this early fixes which file later copies read, even if the program's path is replaced
// afterwards. A failure stays silent here and surfaces in copy_self_image.
void open_self_image() noexcept {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    open_self_image_locked(image);
}

void copy_self_image(const fs::path& target, const CopyHooks& hooks) {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    open_self_image_locked(image);
    // Serves only as the name in error messages; the bytes come from the descriptor already held.
    const fs::path shown = "/proc/self/exe";
    if (image.fd < 0) throw Error(system_error_text("Не удалось открыть", shown, image.error));
    // An earlier copy leaves the shared position at the end of the file, and without the rewind
    // the next copy would come out empty.
    if (::lseek(image.fd, 0, SEEK_SET) != 0) fail_errno("Не удалось прочитать", shown);
    copy_from_fd(image.fd, shown, target, hooks);
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target) {
    link_or_copy_atomically(source, target, CopyHooks{});
}

// Gives target a second name for the source's file where the file system allows it, and copies
// otherwise. With a link no bytes are read, so on_block is not called, and a later in-place change
// to either name shows in both.
void link_or_copy_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    std::error_code ignored;
    fs::remove(temp, ignored);
    // Any link failure leads to a copy, for instance when the two paths are on different file
    // systems. A real problem such as a missing source is then reported by the copy.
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

// ---- processes -------------------------------------------------------------

namespace {

// Close every descriptor from `low` up, except `keep`.
void close_fds_from(int low, int keep) {
#if defined(__linux__)
    // The range is inclusive at both ends. With low 3 and keep 5, this call closes 3 to 4 and the
    // next one 6 and up; with keep 3 there is nothing below it and the first call is skipped.
    bool ok = keep <= low ||
              ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(keep - 1), 0U) == 0;
    if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
#endif
    // Reached when close_range is unavailable. The limit can be unknown (-1) or enormous, so the
    // loop is capped at 65536 to keep process start quick.
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = low; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

// Holds the argument array in the form exec wants. The pointers refer into storage, so both must
// stay alive and unchanged together until the exec.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(const ProcessSpec& spec) {
        storage.push_back(spec.program.string());
        storage.insert(storage.end(), spec.args.begin(), spec.args.end());
        // Pointers are taken only after storage is complete, because a growing vector moves its
        // strings and would leave earlier pointers dangling.
        for (auto& arg : storage) pointers.push_back(arg.data());
        // exec finds the end of the list by this null pointer.
        pointers.push_back(nullptr);
    }
};

// Fork a child that runs `spec`; exec failures come back through a
// close-on-exec pipe. `detach` puts the child in a session of its own with
// its standard streams on /dev/null, and `out_fd` (>= 0) becomes its stdout.
// Returns the child's pid, or -1 with the error number in `error`.
pid_t spawn_raw(const ProcessSpec& spec, bool detach, int out_fd, bool search_path, int& error) {
    // Built before the fork, like dir below: in the child of a multithreaded process an allocation
    // can hang on a lock that another thread held at that moment.
    Argv argv(spec);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    std::string dir = spec.working_dir.string();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return -1;
    }
    if (pid == 0) {
        // Sends the error number to the parent and ends the child. _exit skips exit handlers and
        // stream flushing, which would otherwise act a second time on state inherited from the
        // parent.
        auto child_fail = [&](int code) {
            ssize_t ignored = ::write(error_pipe[1], &code, sizeof code);
            (void)ignored;
            ::_exit(127);
        };
        // A session of its own has no controlling terminal, so closing the terminal does not
        // signal the child. This comes before the out_fd step, which can then override stdout.
        if (detach) {
            ::setsid();
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
        }
        // dup2 clears close-on-exec on the copy, so stdout survives the exec although the original
        // descriptor closes.
        if (out_fd >= 0) {
            ::dup2(out_fd, 1);
        }
        // An ignored signal stays ignored across exec, and so does the signal mask. Without this
        // reset the new program could inherit an ignored SIGPIPE or blocked signals from this
        // process.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Happens before the exec, so a relative program path containing a slash is looked up from
        // the new working folder.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) child_fail(errno);
        // Nothing of ours survives but the standard streams and the error pipe,
        // which closes itself on exec.
        close_fds_from(3, error_pipe[1]);
        // execvp searches PATH for a name without a slash, while execv takes the path as it is.
        // Either returns only on failure.
        if (search_path) ::execvp(argv.pointers[0], argv.pointers.data());
        else ::execv(argv.pointers[0], argv.pointers.data());
        child_fail(errno);
    }
    ::close(error_pipe[1]);
    // The parent's write end is closed by now, so the read ends in one of two ways: 0 bytes when a
    // successful exec closed the child's end, or one whole int when a step failed.
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(error_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        // The failed child has exited or is about to; collecting it here keeps it from staying
        // behind as a zombie, and the caller gets no pid to wait for.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = child_errno;
        return -1;
    }
    return pid;
}

pid_t spawn(const ProcessSpec& spec, bool detach, int out_fd, bool search_path) {
    int error = 0;
    pid_t pid = spawn_raw(spec, detach, out_fd, search_path, error);
    if (pid < 0) throw Error(system_error_text("Не удалось запустить", spec.program, error));
    return pid;
}

// Follows the shell convention: a normal exit keeps its own code, and death by signal adds 128, so
// SIGKILL (9) gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    // Waits as long as it takes, repeating after interruptions. Each child can be collected only
    // once; a second wait for the same pid ends in the exception.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
    }
    return exit_code_of(status);
}

// Both methods look the program up on PATH and leave stderr and stdin as inherited. They differ in
// that run collects stdout without a time limit, while run_bounded discards it and kills a child
// that overruns.
class PosixCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("Не удалось запустить", spec.program);
        pid_t pid;
        try {
            // The child gets its own copy of the write end as stdout. The parent then closes its
            // copy, as otherwise the read loop would never see the end of the output.
            pid = spawn(spec, false, out_pipe[1], true);
        } catch (...) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            throw;
        }
        ::close(out_pipe[1]);
        CommandResult result;
        char buffer[4096];
        // Output is drained before waiting for the exit: a child that fills the pipe would block,
        // and waiting for it first would hang both. The end comes when the last holder of the
        // write end closes it, which may be a process the child started.
        for (;;) {
            ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            result.output.append(buffer, static_cast<size_t>(got));
        }
        ::close(out_pipe[0]);
        result.exit_code = wait_exit_code(pid);
        return result;
    }

    CommandResult run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        // If /dev/null cannot be opened the value stays -1, which spawn takes as no redirection,
        // and the child writes to the inherited stdout.
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid;
        try {
            pid = spawn(spec, false, null_fd, true);
        } catch (...) {
            if (null_fd >= 0) ::close(null_fd);
            throw;
        }
        if (null_fd >= 0) ::close(null_fd);
        // A steady clock is not affected by changes to the system time. The time counts from here,
        // after the program has been started.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            // WNOHANG returns 0 while the child still runs. Because this look comes before the
            // deadline check, a child that has finished in time is reported as finished even if
            // the poll wakes late.
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                if (WIFEXITED(status)) return {WEXITSTATUS(status), ""};
                if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), ""};
                continue;
            }
            if (done < 0 && errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                // SIGKILL cannot be caught, so this wait is short, and it collects the child
                // before the exception leaves.
                wait_exit_code(pid);
                throw Error(path_to_utf8(spec.program) + " не завершился за " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " с");
            }
            // Polling in steps of 20 ms keeps the load small, at the price of noticing the exit or
            // the deadline about that much late.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

}  // namespace

// No PATH search: the program must be given as a path. Output goes to the inherited streams.
int run_and_wait(const ProcessSpec& spec) { return wait_exit_code(spawn(spec, false, -1, false)); }

std::optional<int> run_and_wait(const ProcessSpec& spec, const std::atomic<bool>& cancel) {
    const pid_t pid = spawn(spec, false, -1, false);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Checked before cancel, so a child that has already ended reports its exit code even when
        // cancellation was asked for in the meantime.
        if (done == pid) return exit_code_of(status);
        if (done < 0 && errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
        if (cancel.load()) {
            ::kill(pid, SIGKILL);
            wait_exit_code(pid);
            // nullopt means cancelled, with the child killed and collected. Only that child is
            // signalled, not processes it started.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void start_detached(const ProcessSpec& spec) {
    // Double fork: the grandchild is re-parented and never becomes our zombie.
    ProcessSpec copy = spec;
    // Carries the result from the middle process to this one: 0 for a successful exec, otherwise
    // the error number.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) fail_errno("Не удалось запустить", spec.program);
    pid_t middle = ::fork();
    if (middle < 0) {
        int saved = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        throw Error(system_error_text("Не удалось запустить", spec.program, saved));
    }
    if (middle == 0) {
        ::close(ready[0]);
        int code = 0;
        // spawn_raw returns only once the exec has succeeded or failed, so the code written below
        // is final. The middle process then leaves by _exit, without running this program's
        // cleanup.
        if (spawn_raw(copy, true, -1, false, code) >= 0) code = 0;
        ssize_t ignored = ::write(ready[1], &code, sizeof code);
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    int code = 0;
    ssize_t got;
    do {
        got = ::read(ready[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    // The middle process exits right after its report, so this wait is brief; it is the only child
    // of ours and must be collected.
    wait_exit_code(middle);
    // Nothing or too little arrived, so the middle process died before reporting. ECHILD stands
    // in, so that this does not pass for success.
    if (got != static_cast<ssize_t>(sizeof code)) code = ECHILD;
    if (code != 0) throw Error(system_error_text("Не удалось запустить", spec.program, code));
}

CommandRunner& system_command_runner() {
    // One shared runner, created on first use; it has no fields of its own, so there is no state
    // for callers to disturb.
    static PosixCommandRunner runner;
    return runner;
}

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
    // To kill, 0 and negative numbers mean process groups, so they would give an answer about
    // something else.
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks the target. EPERM means the process exists but
    // belongs to someone else. An ended child not yet collected still counts as existing.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Tries a real file instead of reading permission bits, which say nothing about access lists or
// protected folders. False does not promise that writing works: a missing folder or a full disk
// also gives false.
bool write_access_denied(const fs::path& folder) {
    std::random_device random;
    // Process id and random number keep simultaneous probes apart, and O_EXCL below ensures that
    // an existing file is never opened, and so never deleted.
    const fs::path probe = folder / (".lumvale-write-probe-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(random()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EACCES || errno == EPERM;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

// A process keeps its working folder in use, which would stop the volume it lies on from being
// unmounted. The root is there in any case.
void leave_working_folder() {
    int ignored = ::chdir("/");
    (void)ignored;
}

// ---- mutexes and shell services: Windows only ------------------------------

NamedMutexResult create_named_mutex(const std::string&) { return {}; }
bool named_mutex_exists(const std::string&) { return false; }
void close_named_mutex(std::uintptr_t) {}

int show_message_box(const std::string&, const std::string&, unsigned) { return 0; }
void set_app_user_model_id(const std::string&) {}
// Says no even for root: the user id is not looked at.
bool is_user_admin() { return false; }
ElevatedStart shell_execute_elevated(const fs::path&, const std::string&, const fs::path&) {
    return ElevatedStart::Failed;
}
bool delete_at_restart(const fs::path&) { return false; }
void allow_restart_deletes_in(const fs::path&) {}
ElevatedRun shell_execute_elevated_and_wait(const fs::path&, const std::string&, const fs::path&) { return {}; }
void restrict_dll_search() noexcept {}

// ---- folders and files without following links ----------------------------

namespace {

// Owns one descriptor and closes it on every way out, exceptions included; -1 means it holds none.
// It cannot be copied, since two owners would close the same number twice.
class FolderFd {
public:
    explicit FolderFd(int fd) : fd_(fd) {}
    ~FolderFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int get() const { return fd_; }
    // Hands ownership to the caller, after which the destructor closes nothing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the old descriptor before taking the new one, so it must not be given the descriptor
    // it already holds.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool is_link_at(int folder, const char* name) {
    struct stat st {};
    // A missing entry gives false, the same as a regular file. The call may change errno, so
    // callers save theirs first.
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens base and walks `count` parts down, creating missing folders;
// `shown` follows along for messages.
void walk_folders(FolderFd& folder, fs::path& shown, const std::vector<fs::path>& parts, std::size_t count) {
    // The base is opened as the caller named it and may itself be reached through a link; only the
    // parts below it are held to the no-link rule.
    folder.reset(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) fail_errno("Не удалось открыть папку", shown);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        shown /= parts[i];
        // An existing entry is fine here whatever its kind; the openat below settles whether it is
        // a real folder. Creating first and then opening needs no separate existence check that
        // could go stale.
        if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) fail_errno("Не удалось создать папку", shown);
        // O_NOFOLLOW covers only the last component of a name, so the walk relies on each part
        // being a single name.
        const int next = ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Kept for the message, since is_link_at makes a system call of its own. The explicit
            // question is needed because the error for a refused link differs between systems.
            const int error = errno;
            if (is_link_at(folder.get(), name)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
            throw Error(system_error_text("Не удалось создать папку", shown, error));
        }
        folder.reset(next);
    }
}

// The names in the open folder `folder`, read through it.
std::vector<std::string> list_names(int folder) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a copy is used
    // and the caller's folder stays open.
    const int listed = ::dup(folder);
    if (listed < 0) return names;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return names;
    }
    // The copy shares the position of `folder`: a second listing starts over.
    ::rewinddir(dir);
    // All names are gathered before anything is returned, so a caller can delete entries without
    // disturbing a running listing. A read error ends the list like its normal end.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Declared ahead because it and remove_entry_at call each other, one level of folders per round.
void remove_folder_content(int folder);

// Removes the entry `name` of the open folder `folder`: a link or file
// unlinked, a real folder opened without following a link, emptied in turn
// and removed.
void remove_entry_at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Swapped for a link since the look: O_NOFOLLOW refuses it, and the
        // link is unlinked below as any file.
        const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            remove_folder_content(child);
            ::close(child);
            // Succeeds only on an empty folder. If something inside could not be removed, control
            // falls through to the plain unlink, which fails on a real folder and leaves it;
            // callers that need the outcome look for the name afterwards.
            if (::unlinkat(folder, name, AT_REMOVEDIR) == 0) return;
        }
    }
    ::unlinkat(folder, name, 0);
}

// Empties the open folder `folder`, every entry named relative to it.
void remove_folder_content(int folder) {
    for (const std::string& name : list_names(folder)) remove_entry_at(folder, name.c_str());
}

// A name of one entry of a folder, nothing that could lead out of it.
bool single_name(const std::string& name) {
    // "save.dat" passes; "", ".", ".." and "a/b" do not. The calls using these names are relative
    // to a held folder, and a slash or ".." would take them elsewhere.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

PinnedFile::PinnedFile(const fs::path& path) : path_(path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW refuses a link as
    // the last component only.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail_errno("Не удалось открыть", path);
    handle_ = fd;
    struct stat st {};
    // The type is asked of the open descriptor, not the path, so the answer is about the very file
    // that will be read.
    if (::fstat(fd, &st) != 0) fail_errno("Не удалось открыть", path);
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось открыть " + path_to_utf8(path) + ": не обычный файл");
}

PinnedFile::~PinnedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// May return fewer bytes than asked for; 0 means the end of the file when size is not 0. It moves
// the file position, unlike read_at.
std::size_t PinnedFile::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail_errno("Не удалось прочитать", path_);
    }
}

// Takes an exclusive lock without waiting. nullptr covers both a lock held elsewhere and any other
// failure, such as a missing folder or a link at the path.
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
        // From here the object owns the descriptor, and the lock lasts as long as that stays open.
        // Running out of memory must not escape a noexcept function, hence the catch.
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
    // The name is removed only if it still leads to the locked file, compared by device and inode;
    // a file put there by someone else stays. Closing the descriptor afterwards releases the lock.
    if (::fstat(static_cast<int>(handle_), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
}

// Reads at an absolute offset without moving the position that read uses. It repeats until size is
// reached or the file ends: 100 bytes asked at offset 100 of a 150-byte file return 50.
std::size_t PinnedFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(static_cast<int>(handle_), out + done, size - done, static_cast<off_t>(offset + done));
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
    // The size at the moment of the call; it changes if another process writes to the file.
    if (::fstat(static_cast<int>(handle_), &st) != 0) fail_errno("Не удалось прочитать", path_);
    return static_cast<std::uint64_t>(st.st_size);
}

// Shapes the real user id like a Windows identifier, distinct for each user: id 1000 gives
// "S-1-22-1-1000".
std::string current_user_sid() { return "S-1-22-1-" + std::to_string(::getuid()); }

bool is_link(const fs::path& path) noexcept {
    struct stat st {};
    // Looks at the last component only, and a path that cannot be examined counts as not a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool remove_tree(const fs::path& path) noexcept {
    struct stat st {};
    // Nothing there, or a parent that is not a folder, counts as already removed; any other error,
    // such as denied access, is a failure.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    // lstat does not follow links, so a link to a folder takes the unlink branch and what it
    // points to is left alone.
    if (S_ISDIR(st.st_mode)) {
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            remove_folder_content(folder);
            ::close(folder);
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    } else {
        ::unlink(path.c_str());
    }
    // The removal steps ignore their own errors, so the result is judged by whether the path is
    // gone.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void create_folders_no_follow(const fs::path& base, const std::vector<fs::path>& parts) {
    FolderFd folder(-1);
    fs::path shown = base;
    // With no parts this only checks that base can be opened as a folder; base itself is not
    // created.
    walk_folders(folder, shown, parts, parts.size());
}

NoFollowFile::NoFollowFile(const fs::path& base, const std::vector<fs::path>& parts) {
    if (parts.empty()) throw Error("Не удалось записать " + path_to_utf8(base) + ": пустое имя файла");
    FolderFd folder(-1);
    fs::path shown = base;
    // All parts but the last are folders. For base /data and parts a, b, f.txt, the folder ends up
    // on /data/a/b and f.txt is opened through it.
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
    if (::ftruncate(fd, 0) != 0) fail_errno("Не удалось записать", path_);
    // Non-blocking mode was wanted only for the open. Writing goes back to blocking, since
    // write_all treats EAGAIN as a failure.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail_errno("Не удалось записать", path_);
}

HeldFolder::HeldFolder(const fs::path& path) : path_(absolute_path(path).lexically_normal()) {
    // A trailing slash leaves an empty last component, and remove_self needs the folder's real
    // name. The root has no relative part and stays as it is.
    if (!path_.has_filename() && path_.has_relative_path()) path_ = path_.parent_path();  // "…/Lumvale/"
    // Walked down from the root one folder at a time, none of them a link:
    // the folder opened is the one the path names as written.
    FolderFd folder(::open(path_.root_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) fail_errno("Не удалось открыть папку", path_);
    // Trails one step behind the walk: at the end of /a/b, folder is b and above is a. For the
    // root itself it stays -1, so remove_self refuses the root.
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
        // Release first, then reset: resetting folder directly would close the descriptor that
        // above is to keep. The folder two levels up is closed here.
        above.reset(folder.release());
        folder.reset(next);
    }
    // The members take over only after the whole walk has succeeded; if it throws earlier, the
    // locals close what was opened.
    handle_ = folder.release();
    parent_ = above.release();
}

HeldFolder::~HeldFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (parent_ >= 0) ::close(static_cast<int>(parent_));
}

std::vector<fs::path> HeldFolder::names() const {
    std::vector<fs::path> names;
    // After remove_self there is no handle any more, and the list is empty.
    if (handle_ < 0) return names;
    for (const std::string& name : list_names(static_cast<int>(handle_))) names.emplace_back(name);
    return names;
}

// Only a missing file gives nullopt; a link, a non-regular file, a file above limit or a read
// error throws, so absence cannot be confused with trouble.
std::optional<std::string> HeldFolder::read_file(const fs::path& name, std::size_t limit) const {
    const fs::path shown = path_ / name;
    if (handle_ < 0 || !single_name(name.native())) throw Error("Не удалось открыть " + path_to_utf8(shown));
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
            if (errno == EINTR) continue;
            fail_errno("Не удалось прочитать", shown);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked against the bytes actually read, not the reported size, so a file growing
        // meanwhile is still bounded. Exactly limit bytes are accepted, and at most one buffer is
        // held beyond it.
        if (content.size() > limit) throw Error("Не удалось прочитать " + path_to_utf8(shown) + ": файл слишком велик");
    }
    return content;
}

void HeldFolder::move_over(const fs::path& name, const HeldFolder& destination, const fs::path& new_name) const {
    const fs::path shown = path_ / name;
    // Both names must be single entries, so that the move stays between the two held folders
    // wherever their paths lead now.
    if (handle_ < 0 || destination.handle_ < 0 || !single_name(name.native()) || !single_name(new_name.native()))
        throw Error("Не удалось переименовать " + path_to_utf8(shown));
    struct stat st {};
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail_errno("Не удалось переименовать", shown);
    if (S_ISLNK(st.st_mode)) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
    if (!S_ISREG(st.st_mode)) throw Error("Не удалось переименовать " + path_to_utf8(shown) + ": не обычный файл");
    // Replaces an existing new_name in one step; a link lying there is replaced itself, not
    // followed. The flush of the destination folder afterwards is best effort.
    if (::renameat(static_cast<int>(handle_), name.c_str(), static_cast<int>(destination.handle_), new_name.c_str()) != 0)
        fail_errno("Не удалось заменить", destination.path_ / new_name);
    ::fsync(static_cast<int>(destination.handle_));
}

// True means the name is absent afterwards, even if it was absent before. A folder is removed with
// its content, and a bad name or an exception gives false.
bool HeldFolder::remove(const fs::path& name) noexcept {
    try {
        if (handle_ < 0 || !single_name(name.native())) return false;
        const int folder = static_cast<int>(handle_);
        remove_entry_at(folder, name.c_str());
        struct stat st {};
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    } catch (...) {
        return false;
    }
}

bool HeldFolder::remove_self() noexcept {
    // The locals take both descriptors and close them on every return. The object is spent
    // whatever the outcome: names() is empty afterwards and read_file throws.
    FolderFd folder(static_cast<int>(handle_));
    FolderFd above(static_cast<int>(parent_));
    handle_ = parent_ = -1;
    if (folder.get() < 0 || above.get() < 0) return false;
    // There is no removing a folder through its own descriptor: its name in
    // the folder above goes, and only while that name is still this folder.
    struct stat held {};
    struct stat named {};
    const fs::path name = path_.filename();
    if (::fstat(folder.get(), &held) != 0 || ::fstatat(above.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    // Works only on an empty folder, so the content has to be removed beforehand.
    return ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

NoFollowFile::~NoFollowFile() {
    // A close error is lost here; a writer that must know whether its data was accepted calls
    // close() first.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NoFollowFile::write(const void* data, std::size_t size) {
    // Returns only when all of size has been written; otherwise it throws, possibly with part of
    // the data already in the file.
    write_all(static_cast<int>(handle_), static_cast<const char*>(data), size, path_);
}

void NoFollowFile::close() {
    const int fd = static_cast<int>(handle_);
    // Cleared before closing, so that if the error below throws, the destructor does not close the
    // number again. A second call does nothing.
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail_errno("Не удалось записать", path_);
}

}  // namespace lumvale
