// File operations that must never leave a torn file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace lumvale {

// Write `content` to `target` + ".tmp", flush it to disk, then rename it over
// `target` in one step. On failure the target is unchanged; throws Error with
// the system's message.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Create the new file `path` for this user's eyes only (mode 0600; on Windows
// the folder's rights, which admit only the user in a profile folder) and
// write `content` through to the disk. Refused when anything (a link
// included) lies at `path` already; a file that could not be written whole
// is removed again. Throws Error.
void create_private_file(const std::filesystem::path& path, std::string_view content);

// Copy `source` over `target` through a temporary sibling in the target's
// folder: content flushed to disk, then the source's permission bits and its
// access and modification times applied, then renamed over the target.
// Throws Error with the system's message.
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Lets a caller watch a copy: every block as it is read from the source, and
// the moment the whole copy sits flushed in its temporary sibling (passed in)
// while the target is still untouched. Either may throw to stop the copy;
// the temporary sibling is then removed.
struct CopyHooks {
    std::function<void(std::string_view block)> on_block;
    std::function<void(const std::filesystem::path& staged)> before_rename;
};
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                          const CopyHooks& hooks);

// Makes `target` a second name of `source` (a hard link made as a temporary
// sibling, then renamed over `target`), so that `target` keeps the bytes
// `source` holds now with no copy, whatever later replaces `source` by a
// rename. Where the file system cannot link (another volume, FAT, ...) it
// copies as copy_file_atomically does. Nothing may ever write into either
// name in place afterwards. Throws Error with the system's message.
// `hooks.before_rename` sees the temporary sibling (linked, or copied with
// `on_block` called per block) just before it is renamed over `target`.
void link_or_copy_atomically(const std::filesystem::path& source, const std::filesystem::path& target);
void link_or_copy_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             const CopyHooks& hooks);

// Renames `from` over `to` in one step, replacing a file there, through to
// the disk. Needs no free space: the bytes stay where they are. Throws Error
// with the system's message.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The suffix of the temporary sibling that copy_file_atomically writes.
inline constexpr char COPY_TEMP_SUFFIX[] = ".lumvale-tmp";

// Opens `path` through the C runtime with an fopen `mode` such as "rb" or
// "ab" (close-on-exec where the system has it). nullptr on failure, with
// errno set. Unlike a file stream it needs no locale set-up, which keeps a
// role that only appends log lines or scans a file small.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// A file's size and modification time: what tells, without reading it, that
// a file was replaced or rewritten since it was looked at (a new file of the
// same size gets a new time).
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    bool operator==(const FileStamp&) const = default;
};
// nullopt when the file cannot be read (missing, a folder, no rights).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Deletes `path` and, when it is a real folder, everything below it. A
// symbolic link, a junction or any other reparse point, at `path` or below
// it, is removed itself and never entered, so nothing outside the tree is
// ever touched. Each folder is held open while it is emptied, so it cannot be
// swapped for a link half way. Best effort: what cannot be removed stays.
// True when nothing is left at `path` (a missing path included).
bool remove_tree(const std::filesystem::path& path) noexcept;

// Whether an entry stands at `path`. A link is not followed: a dangling
// link, a link loop and a link to itself are entries. A name too long for
// the file system names nothing. An entry whose status cannot be read (no
// access, an I/O error) counts as there, so that nothing is taken for gone
// (and replaced, or its backup dropped) on a guess.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Whether `path` is itself a symbolic link, a junction or any other reparse
// point (which GCC's std::filesystem under MinGW takes for a plain folder).
bool is_link(const std::filesystem::path& path) noexcept;

// How PinnedFile opens its file.
enum class FileHold {
    // Never through a link, and held so that nobody can write, rename or
    // delete it while it is open (on Windows: no write or delete sharing;
    // elsewhere the file can only be read as it is).
    Pinned,
    // The file the path leads to, links followed; others may go on writing it.
    Shared,
};

// A regular file opened for reading, by default pinned (see FileHold). What
// is read comes from this one handle, so a program may be checked and then
// run (by its path, which the holding keeps naming the same file).
class PinnedFile {
public:
    // Throws Error with the system's message.
    explicit PinnedFile(const std::filesystem::path& path, FileHold hold = FileHold::Pinned);
    ~PinnedFile();
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    // Reads up to `size` bytes from the current position; 0 at the end.
    // Throws Error on a read failure.
    std::size_t read(void* data, std::size_t size);
    // Reads up to `size` bytes at `offset`; fewer only at the end. Where
    // read() goes on from afterwards is unspecified. Throws Error on a read
    // failure.
    std::size_t read_at(std::uint64_t offset, void* data, std::size_t size);
    // The file's size now. Throws Error when the system does not tell.
    std::uint64_t size();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

// An exclusive claim, held through a lock file for as long as the object
// lives; the system drops it when the process ends, however it ends. Not a
// wait: a claim another process (or another object) holds is refused at once.
// The lock file is removed with the claim (one a killed process left is
// taken over and removed by the next holder).
class FileLock {
public:
    // The claim, or nullptr when it is held elsewhere or the lock file cannot
    // be opened as a plain file of its own (never through a link).
    static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& path) noexcept;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    FileLock(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// Flush a file's content to disk. Throws Error on failure.
void sync_file(const std::filesystem::path& path);

// Give `target` the access and modification times of `source`.
void copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target);

// The volume that holds `path` (its mount point; on Windows its root such
// as "C:\\") and the bytes this user may still write there. A path that does
// not exist yet is judged by its nearest existing folder. nullopt when the
// system does not tell.
struct VolumeSpace {
    std::filesystem::path volume;
    std::uintmax_t available = 0;
};
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

// Which volume (file system) holds `path` itself: on Windows its serial
// number, elsewhere its device and file-system id. Another volume mounted in
// the same place (under the same drive letter or mount point) has another
// identity. nullopt when `path` cannot be reached or the system does not tell.
struct VolumeIdentity {
    std::uint64_t device = 0;
    std::uint64_t file_system = 0;
    bool operator==(const VolumeIdentity&) const = default;
};
std::optional<VolumeIdentity> volume_identity(const std::filesystem::path& path);

// Text of the last system error (errno / GetLastError) for a failed operation on `path`.
std::string system_error_text(const std::string& what, const std::filesystem::path& path, int error_code);

}  // namespace lumvale
