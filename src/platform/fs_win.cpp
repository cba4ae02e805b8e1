// Files on Windows: atomic copies, pinned reads, locks, volumes.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/win_util.h"

#include <windows.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

using os::rename_over;
using win::copy_handle_into;
using win::fail_last_error;
using win::Handle;
using win::write_all;

// The path need not exist yet: the nearest existing folder above it answers. For
// `D:\Games\New\data` with only `D:\Games` present the loop climbs twice and reports the volume
// that holds `D:\Games`. A failed volume query gives an empty result, not an exception.
std::optional<VolumeSpace> volume_space(const fs::path& path) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    if (error) return std::nullopt;
    while (!fs::exists(existing, error)) {
        // The parent of a bare root is the root itself, so without this stop a missing drive would
        // keep the loop running for ever.
        if (!existing.has_relative_path()) return std::nullopt;
        existing = existing.parent_path();
    }
    wchar_t volume[MAX_PATH + 1] = {0};
    if (!::GetVolumePathNameW(existing.c_str(), volume, MAX_PATH)) return std::nullopt;
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return VolumeSpace{fs::path(volume), static_cast<std::uintmax_t>(available.QuadPart)};
}

std::optional<VolumeIdentity> volume_identity(const fs::path& path) {
    // A folder is opened with backup semantics; a mount point on the way is
    // followed to the volume mounted there.
    Handle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    return VolumeIdentity{info.dwVolumeSerialNumber, 0};
}

std::string system_error_text(const std::string& what, const fs::path& path, int error_code) {
    return what + " " + path_to_utf8(path) + ": " + win::error_message(static_cast<unsigned long>(error_code));
}

void win::write_all(HANDLE file, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        // WriteFile counts in 32 bits, so a larger size is cut into pieces of at most 1 GiB: 2.5
        // GiB goes out as 1, 1 and 0.5. The loop moves on by what was written, so a short write is
        // continued.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) fail_last_error("Не удалось записать", path);
        data += written;
        size -= written;
    }
}

// Reads from the current position of `in` to its end and closes neither handle; on a throw the
// half-filled `temp` is left for the caller to remove. `info` must be taken from the source
// beforehand, as its times are stamped on the copy.
void win::copy_handle_into(HANDLE in, HANDLE out, const BY_HANDLE_FILE_INFORMATION& info, const fs::path& source,
                           const fs::path& temp, const CopyHooks& hooks) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            fail_last_error("Не удалось прочитать", source);
        if (got == 0) break;
        if (hooks.on_block) hooks.on_block(std::string_view(buffer.data(), got));
        write_all(out, buffer.data(), got, temp);
    }
    if (!::FlushFileBuffers(out)) fail_last_error("Не удалось записать", temp);
    // Set last, so that no write of ours moves the times again.
    if (!::SetFileTime(out, nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime))
        fail_last_error("Не удалось изменить время файла", temp);
}

namespace {

// The result is dropped: a missing file is the normal case before a creation, and in a catch block
// a failed deletion must not hide the error being rethrown. A link is deleted as itself.
void remove_quietly(const fs::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace

void os::rename_over(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
    // that others could see half done.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail_last_error("Не удалось заменить", to);
}

namespace {

// Creates the file `path`, where nothing may lie yet (a link neither), and
// writes `content` through to the disk; a file not written whole is removed
// again. `failure` names a failed creation.
void create_and_write(const fs::path& path, std::string_view content, const char* failure) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail_last_error(failure, path);
    try {
        write_all(file.get(), content.data(), content.size(), path);
        if (!::FlushFileBuffers(file.get())) fail_last_error("Не удалось записать", path);
    } catch (...) {
        file.reset();
        remove_quietly(path);
        throw;
    }
}

}  // namespace

void os::write_new_file(const fs::path& path, std::string_view content) {
    // A leftover entry goes first (a link as itself), and the file is
    // created afresh: nothing already lying there is ever written through.
    remove_quietly(path);
    create_and_write(path, content, "Не удалось записать");
}

void create_private_file(const fs::path& path, std::string_view content) {
    create_and_write(path, content, "Не удалось создать");
}

void sync_file(const fs::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail_last_error("Не удалось открыть", path);
    if (!::FlushFileBuffers(file.get())) fail_last_error("Не удалось записать", path);
}

void copy_file_times(const fs::path& source, const fs::path& target) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &data))
        fail_last_error("Не удалось прочитать", source);
    // Asking for attribute access alone lets a read-only target be stamped too; the null first
    // time below leaves its creation time alone.
    Handle file(::CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail_last_error("Не удалось изменить время файла", target);
    if (!::SetFileTime(file.get(), nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime))
        fail_last_error("Не удалось изменить время файла", target);
}

// Leaves `in` open for its owner. The sibling goes through a fixed order: the old one cleared, the
// new one filled and flushed, closed, marked read-only if the source is, shown to the hook,
// renamed. A throw before the rename leaves the target as it was.
void win::copy_from_handle(HANDLE in, const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    // Times and attributes are taken before reading, which may touch the access time.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in, &info)) fail_last_error("Не удалось прочитать", source);

    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    // A leftover sibling may be a second name of a game file (an
    // interrupted link_or_copy_atomically): deleted, never overwritten.
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_quietly(temp);
    Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) fail_last_error("Не удалось записать", temp);
    try {
        copy_handle_into(in, out.get(), info, source, temp, hooks);
        // Closed before the rename: the handle shares nothing, so moving the file while it is open
        // would be refused.
        out.reset();
        // The permission bits Windows has: the read-only attribute.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            if (!::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY))
                fail_last_error("Не удалось изменить права", temp);
        }
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
    } catch (...) {
        // A failure during the copy arrives here with the handle still open, one in a later step
        // with the file perhaps already read-only; either would make the deletion fail.
        out.reset();
        ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
        remove_quietly(temp);
        throw;
    }
}

void copy_file_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    if (changing_without_links()) return copy_no_follow(source, target, hooks);
    Handle in(::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) fail_last_error("Не удалось прочитать", source);
    win::copy_from_handle(in.get(), source, target, hooks);
}

// After a successful link both names stand for one file, so a later write in place through either
// shows in both. No bytes are read then: `on_block` is not called, while `before_rename` runs for
// a link and for the fallback copy.
void link_or_copy_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    if (changing_without_links()) return copy_no_follow(source, target, hooks, true);
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_quietly(temp);
    // NTFS links; FAT, another volume or a network share without links get a copy.
    if (!::CreateHardLinkW(temp.c_str(), source.c_str(), nullptr)) {
        copy_file_atomically(source, target, hooks);
        return;
    }
    try {
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
}

PinnedFile::PinnedFile(const fs::path& path, FileHold hold) : path_(path) {
    // Pinned, with read sharing only: the program can still be started from
    // its path (an image is opened for reading), but nobody writes, renames
    // or deletes it.
    const bool pinned = hold == FileHold::Pinned;
    // A pinned open takes a link as itself, so the attribute check below refuses it; the other
    // hold follows the link and checks what it leads to, and also lets writers in.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, pinned ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              pinned ? FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN : 0, nullptr));
    if (!file) fail_last_error("Не удалось открыть", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось открыть", path);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть " + path_to_utf8(path) + ": не обычный файл");
    // Ownership passes on only after the last check. Until then a throw lets the local handle
    // close the file, since the destructor does not run for a constructor that threw.
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

PinnedFile::~PinnedFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t PinnedFile::read(void* data, std::size_t size) {
    DWORD got = 0;
    // One call returns at most 1 GiB, so asking for 3 GiB needs at least three; a result of 0
    // means the end of the file.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &got, nullptr))
        fail_last_error("Не удалось прочитать", path_);
    return got;
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& path) noexcept {
    // No sharing at all: a second open fails while this handle lives; the
    // system deletes the file when the handle closes, also when the process
    // is killed.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr));
    if (!file) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return nullptr;
    try {
        std::unique_ptr<FileLock> lock(new FileLock(path, reinterpret_cast<std::intptr_t>(file.get())));
        // Let go only once the lock object owns the handle; had `new` thrown, `file` would still
        // close it.
        file.release();
        return lock;
    } catch (...) {
        return nullptr;
    }
}

// Closing ends the claim and deletes the file in one go, so the name check that the POSIX
// destructor makes is not needed.
FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Keeps reading until `size` bytes are there or the file ends, so a short count means the end. A
// read() afterwards goes on from where this stopped, as Windows moves the position of a
// synchronous handle here too.
std::size_t PinnedFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // A synchronous handle reads at the offset the OVERLAPPED names.
        OVERLAPPED at{};
        const std::uint64_t position = offset + done;
        // Position 0x100000010, 16 bytes past 4 GiB, becomes Offset 0x10 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::size_t left = size - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, chunk, &got, &at)) {
            // With an OVERLAPPED, a read at or past the end fails with this code instead of
            // succeeding with 0 bytes.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            fail_last_error("Не удалось прочитать", path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::uint64_t PinnedFile::size() {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) fail_last_error("Не удалось прочитать", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool is_link(const fs::path& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Junctions and other reparse points count as links here, not symbolic links alone; a path
    // that cannot be queried counts as no link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool remove_tree(const fs::path& path) noexcept {
    try {
        win::remove_tree_at(path);
        const DWORD left = ::GetFileAttributesW(path.c_str());
        if (left != INVALID_FILE_ATTRIBUTES) return false;
        // Read at once, before another call can replace it. Only the two not-found codes prove the
        // path gone; access denied, say, leaves that open and counts as failure.
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
