// Win32 implementation of the platform layer.
#include "platform/cmdline.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/self_image.h"
#include "platform/win_util.h"

#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>
#include <objbase.h>
#include <shobjidl.h>
#include <sddl.h>
#include <wtsapi32.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

// ---- text ------------------------------------------------------------------

namespace win {

// UTF-8 to UTF-16, the first call only measuring. Without an error flag ill-formed bytes are
// replaced, not refused. The length is passed explicitly, so no terminator is counted and embedded
// zeros survive.
std::wstring widen(std::string_view text) {
    // The conversion call treats a length of zero as an error.
    if (text.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// The reverse of widen, measured and converted the same way; an unpaired surrogate comes out as
// the encoding of U+FFFD.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

std::string error_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast; LocalFree releases it. IGNORE_INSERTS leaves placeholders such as
    // %1 alone, for which no values are passed.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) text.pop_back();
    // A code the system has no text for still gives a usable message: its number.
    if (text.empty()) return "ошибка " + std::to_string(code);
    return narrow(text);
}

}  // namespace win

using win::narrow;
using win::widen;

namespace {

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The source is left empty, so exactly one object closes the handle.
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        // Without this test a move onto itself would close the handle and keep null.
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return handle_; }
    // Win32 calls differ in what they return on failure: CreateFileW gives INVALID_HANDLE_VALUE,
    // DuplicateHandle leaves null. One test covers both.
    explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    // Gives ownership to the caller, who must close the handle from then on.
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset() {
        if (*this) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Has to follow the failed call directly, since another system call in between may overwrite the
// last error that is read here.
[[noreturn]] void fail_last_error(const std::string& what, const fs::path& path) {
    throw Error(system_error_text(what, path, static_cast<int>(::GetLastError())));
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring strip_long_prefix(std::wstring path) {
    // Both prefixes begin alike, so the longer one is tested first. The text from index 7 on
    // starts with one backslash, and the added one makes it a network path again.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// The final path of an open file or folder, without the "\\?\" prefix;
// empty on failure.
std::wstring final_path_of(HANDLE file) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return strip_long_prefix(buffer);
        }
        buffer.resize(length + 1);
    }
}

// The final path of an existing file or folder, links resolved; empty on failure.
std::wstring final_path(const fs::path& path) {
    Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {};
    return final_path_of(file.get());
}

// Length of the root of an absolute path: 3 for "C:\", up to and including the
// separator after the share for "\\server\share\"; 0 for anything else.
size_t root_length(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return 3;
    // Three backslashes in a row leave no server name, so that is not a network path.
    if (path.rfind(L"\\\\", 0) != 0 || path.size() < 3 || path[2] == L'\\') return 0;
    size_t server_end = path.find(L'\\', 2);
    if (server_end == std::wstring::npos) return 0;
    size_t share_end = path.find(L'\\', server_end + 1);
    if (share_end == server_end + 1) return 0;
    // In "\\srv\data\x" the server ends at index 5 and the share at 10, so the root is 11 long. A
    // share without a separator after it is all root.
    return share_end == std::wstring::npos ? path.size() : share_end + 1;
}

}  // namespace

Platform host_platform() { return Platform::Windows; }

const char* line_separator(Platform platform) { return platform == Platform::Windows ? "\r\n" : "\n"; }

fs::path running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw Error("Не удалось определить путь программы: " + win::error_message(::GetLastError()));
        // When the path does not fit, it is cut off and the buffer size is returned, with no word
        // on the size needed. So the buffer doubles (260, 520, 1040) until the result is shorter
        // than it.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    fs::path module(strip_long_prefix(buffer));
    // A program started through a link is named by its real file, so that neighbouring files are
    // looked for beside that one. If it cannot be opened, the path from the loader stands.
    std::wstring resolved = final_path(module);
    return resolved.empty() ? module : fs::path(resolved);
}

// Works on the text alone: the current folder is put in front and "." and ".." are removed,
// whether or not the path exists. When the system call fails, the path comes back as given.
fs::path absolute_path(const fs::path& path) {
    if (path.empty()) return path;
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    // The measuring call counts the terminator, this one does not, so a good length is below size.
    // Anything else means the current folder changed in between.
    if (length == 0 || length >= size) return path;
    buffer.resize(length);
    return fs::path(strip_long_prefix(buffer));
}

fs::path resolve_path(const fs::path& path, std::error_code& error) {
    error.clear();
    const std::wstring full = absolute_path(path).native();
    const size_t root = root_length(full);
    // Neither a drive path nor a network share, so there are no parents to walk up to; the path is
    // only made absolute.
    if (root == 0) return fs::path(full);
    // The longest leading part the system can open, resolved by it; the
    // rest (not there yet, or not readable) appended as written.
    size_t end = full.size();
    for (;;) {
        // Say "C:\link" leads to "D:\real" and holds no "new". For "C:\link\new\a.txt" the whole
        // path fails, then "C:\link\new"; "C:\link" opens as "D:\real" and the result is
        // "D:\real\new\a.txt".
        std::wstring resolved = final_path(fs::path(full.substr(0, end)));
        if (!resolved.empty()) {
            size_t rest = full.find_first_not_of(L'\\', end);
            if (rest == std::wstring::npos) return fs::path(resolved);
            // A drive root comes back as "D:\" and already ends in the separator.
            if (resolved.back() != L'\\') resolved += L'\\';
            return fs::path(resolved + full.substr(rest));
        }
        // Not even the root opens, as with a missing drive; the absolute path is the best answer
        // left.
        if (end <= root) return fs::path(full);
        size_t last = end;
        while (last > root && full[last - 1] == L'\\') --last;
        // The search starts before any run of separators, so each round drops at least one
        // component and the loop ends. It stops at the root, not before it: "C:" without its
        // backslash would mean the current folder of that drive.
        size_t separator = last > root ? full.rfind(L'\\', last - 1) : std::wstring::npos;
        end = (separator == std::wstring::npos || separator < root) ? root : separator;
    }
}

std::optional<std::string> get_env(const std::string& name) {
    std::wstring wide_name = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    // A size of 0 can come from a missing variable as well as from a failed or empty read, and
    // only the last error tells them apart. That is why it is cleared before each call.
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    // Another thread may change the variable between measuring and reading, so the read is
    // repeated with the new size.
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success the length leaves out the terminator and is below the buffer size; otherwise
        // it is the size needed, terminator included.
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);
    }
}

// No value removes the variable; an empty string leaves it present but empty in the system's
// environment.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wide_name = widen(name);
    // The C runtime keeps a copy of its own; keep both in step. _wputenv_s
    // removes a variable given an empty value, so the system call comes last.
    std::wstring wide_value = value ? widen(*value) : std::wstring();
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

// The environment comes before the profile folder the system knows, so a changed USERPROFILE
// redirects the result. There is an answer in each case, at worst the root of drive C.
fs::path home_dir() {
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return path_from_utf8(*profile);
    auto drive = get_env("HOMEDRIVE");
    auto path = get_env("HOMEPATH");
    // HOMEPATH has no drive of its own: "C:" and "\Users\me" make "C:\Users\me".
    if (path && !path->empty()) return path_from_utf8(drive.value_or("") + *path);
    wchar_t* known = nullptr;
    fs::path result;
    // The memory for the path is ours to free whatever the call returned; CoTaskMemFree accepts
    // null.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known) result = fs::path(known);
    ::CoTaskMemFree(known);
    if (!result.empty()) return result;
    return fs::path(L"C:\\");
}

std::optional<fs::path> user_home_dir(const std::string& user) {
    // Profiles of other users sit beside ours.
    fs::path home = home_dir();
    auto current = get_env("USERNAME");
    // Account names are compared without regard to case; a length of -1 means the text ends at its
    // terminator.
    if (current && ::CompareStringOrdinal(widen(*current).c_str(), -1, widen(user).c_str(), -1, TRUE) == CSTR_EQUAL)
        return home;
    // Found by folder name only, so a profile folder that is named differently from its user is
    // not found.
    fs::path sibling = home.parent_path() / path_from_utf8(user);
    std::error_code error;
    // With an empty name the sibling would be the parent of all profiles, which exists and would
    // be taken for a home.
    if (!user.empty() && fs::is_directory(sibling, error)) return sibling;
    return std::nullopt;
}

fs::path path_from_utf8(const std::string& text) { return fs::path(widen(text)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

// ---- files ---------------------------------------------------------------

std::optional<VolumeSpace> volume_space(const fs::path& path) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    if (error) return std::nullopt;
    // The path may not exist yet, so the nearest existing parent is measured. A root has no
    // relative part and is its own parent; without the test inside, a missing drive would loop
    // forever.
    while (!fs::exists(existing, error)) {
        if (!existing.has_relative_path()) return std::nullopt;
        existing = existing.parent_path();
    }
    wchar_t volume[MAX_PATH + 1] = {0};
    // Gives the mount point, which is the drive root or the folder in which a volume is mounted.
    if (!::GetVolumePathNameW(existing.c_str(), volume, MAX_PATH)) return std::nullopt;
    ULARGE_INTEGER available{};
    // The second argument receives what this user may still write, quotas counted, which can be
    // less than the free space of the volume.
    if (!::GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return VolumeSpace{fs::path(volume), static_cast<std::uintmax_t>(available.QuadPart)};
}

std::optional<VolumeIdentity> volume_identity(const fs::path& path) {
    // A folder is opened with backup semantics; a mount point on the way is
    // followed to the volume mounted there.
    Handle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    return VolumeIdentity{info.dwVolumeSerialNumber, 0};
}

// The code is passed in, not read here, because converting the path and building the text could
// overwrite the thread's last error.
std::string system_error_text(const std::string& what, const fs::path& path, int error_code) {
    return what + " " + path_to_utf8(path) + ": " + win::error_message(static_cast<unsigned long>(error_code));
}

namespace {

void write_all(HANDLE file, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, and 4 GiB cast to it would become 0. Pieces of at most 1
        // GiB avoid that; 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) fail_last_error("Не удалось записать", path);
        // Moves on by what was really written, which may be less than was asked for.
        data += written;
        size -= written;
    }
}

// The result is ignored on purpose: where a leftover must be gone, the CREATE_NEW or the link
// creation that follows fails on it.
void remove_quietly(const fs::path& path) { ::DeleteFileW(path.c_str()); }

// Rename `from` over `to` in one step, through to the disk.
void rename_over(const fs::path& from, const fs::path& to) {
    // Copying is not allowed as a substitute, so a move to another volume fails instead of
    // becoming a copy that can stop halfway. Temporary files therefore lie beside their target.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail_last_error("Не удалось заменить", to);
}

}  // namespace

void replace_file(const fs::path& from, const fs::path& to) {
    if (changing_without_links()) {
        rename_no_follow(from, to);
        return;
    }
    rename_over(from, to);
}

// Whoever opens the target sees the old content or the whole new one. The steps are create, write,
// flush, close, rename, and an error in any of them removes the temporary file and leaves the
// target as it was.
void write_file_atomically(const fs::path& target, std::string_view content) {
    fs::path temp = target;
    // Appends to the file name, so "a.json" is written as "a.json.tmp" in the same folder and thus
    // on the same volume.
    temp += ".tmp";
    // A leftover temporary file goes first (a link as itself), and the new one
    // is created afresh: nothing already lying there is ever written through.
    remove_quietly(temp);
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail_last_error("Не удалось записать", temp);
    try {
        write_all(file.get(), content.data(), content.size(), temp);
        // Flushed before the rename; otherwise a power cut could leave the new name on the disk
        // with its content missing.
        if (!::FlushFileBuffers(file.get())) fail_last_error("Не удалось записать", temp);
        // The file was opened without sharing, so the rename would fail while this handle is open.
        file.reset();
        rename_over(temp, target);
    } catch (...) {
        // Closed first for the same reason: an open file without delete sharing cannot be deleted.
        file.reset();
        remove_quietly(temp);
        throw;
    }
}

void sync_file(const fs::path& path) {
    // Flushing needs write access even though nothing is written. Full sharing lets the call work
    // while others have the file open.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail_last_error("Не удалось открыть", path);
    if (!::FlushFileBuffers(file.get())) fail_last_error("Не удалось записать", path);
}

void copy_file_times(const fs::path& source, const fs::path& target) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &data))
        fail_last_error("Не удалось прочитать", source);
    // Access to the attributes is enough to set times, so a read-only target works as well.
    Handle file(::CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail_last_error("Не удалось изменить время файла", target);
    // The null leaves the creation time of the target alone.
    if (!::SetFileTime(file.get(), nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime))
        fail_last_error("Не удалось изменить время файла", target);
}

void copy_file_atomically(const fs::path& source, const fs::path& target) {
    copy_file_atomically(source, target, CopyHooks{});
}

namespace {

// copy_file_atomically from a file open for reading at `in` (read from its
// current position to its end; `in` stays open). `source` names it in errors.
void copy_from_handle(HANDLE in, const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    // Times and attributes are taken before reading, which may touch the access time.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in, &info)) fail_last_error("Не удалось прочитать", source);

    // A sibling of the target, so that the final rename stays on one volume.
    fs::path temp = target;
    temp += COPY_TEMP_SUFFIX;
    // A leftover sibling may be a second name of a game file (an
    // interrupted link_or_copy_atomically): deleted, never overwritten.
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_quietly(temp);
    // CREATE_NEW fails if the leftover could not be removed, so its content is not written into.
    // Without sharing, nobody else opens the unfinished copy.
    Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) fail_last_error("Не удалось записать", temp);
    try {
        // One MiB, on the heap because the default thread stack is no larger than that.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
                fail_last_error("Не удалось прочитать", source);
            // A successful read of zero bytes is the end of the file.
            if (got == 0) break;
            // The hook sees each block before it is written. If it throws, the handler below
            // removes the temporary file and the target stays as it was.
            if (hooks.on_block) hooks.on_block(std::string_view(buffer.data(), got));
            write_all(out.get(), buffer.data(), got, temp);
        }
        // The content has to reach the disk before the rename makes it the target.
        if (!::FlushFileBuffers(out.get())) fail_last_error("Не удалось записать", temp);
        // Set last, so that no write of ours moves the times again.
        if (!::SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime))
            fail_last_error("Не удалось изменить время файла", temp);
        // Must be closed before the rename, which an open handle without sharing would block.
        out.reset();
        // The permission bits Windows has: the read-only attribute.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            // Set on the temporary file, so the target never appears under its name without the
            // attribute.
            if (!::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY))
                fail_last_error("Не удалось изменить права", temp);
        }
        // Last chance to stop: the hook gets the finished, closed copy, and an exception from it
        // keeps the old target.
        if (hooks.before_rename) hooks.before_rename(temp);
        rename_over(temp, target);
    } catch (...) {
        // The copy may already be read-only, and DeleteFileW refuses such files. So the handle is
        // closed, the attribute cleared and only then the file deleted.
        out.reset();
        ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
        remove_quietly(temp);
        throw;
    }
}

// The running image, opened once (see open_self_image).
struct SelfImage {
    // Guards the fields below and is held for a whole copy, because all copies share the one file
    // position of the handle.
    std::mutex mutex;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Names the image in error texts; empty when the system could not tell the path.
    fs::path path;
    // Kept from the first attempt, since open_self_image has no way to report it; copy_self_image
    // puts it into its message.
    DWORD error = 0;
    // Set by the first attempt even if that failed. There is no second one, as by then the path
    // could name another file.
    bool opened = false;
};

// Built on first use, which is safe between threads and does not depend on the order of other
// statics. The handle stays open until the process ends.
SelfImage& self_image() {
    static SelfImage image;
    return image;
}

// The caller holds the mutex of the image.
void open_self_image_locked(SelfImage& image) {
    if (image.opened) return;
    image.opened = true;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            image.error = ::GetLastError();
            return;
        }
        // As in running_executable, a length equal to the buffer size means a path that was cut
        // off.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    image.path = fs::path(buffer);
    // No write sharing: nobody changes the bytes while the handle is held.
    // Delete sharing, so the program can still set a running copy of itself
    // aside; a rename changes nothing that is read through the handle.
    image.handle = ::CreateFileW(buffer.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (image.handle == INVALID_HANDLE_VALUE) image.error = ::GetLastError();
}

}  // namespace

void copy_file_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
    // Write sharing lets a file be copied that another program has open for writing. Delete
    // sharing is left out, so the source cannot be renamed or deleted during the copy.
    Handle in(::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) fail_last_error("Не удалось прочитать", source);
    copy_from_handle(in.get(), source, target, hooks);
}

void open_self_image() noexcept {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    open_self_image_locked(image);
}

void copy_self_image(const fs::path& target, const CopyHooks& hooks) {
    SelfImage& image = self_image();
    const std::lock_guard lock(image.mutex);
    // Does nothing when the image was opened, or failed to open, earlier.
    open_self_image_locked(image);
    if (image.handle == INVALID_HANDLE_VALUE)
        throw Error("Не удалось открыть файл программы " + path_to_utf8(image.path) + ": " +
                    win::error_message(image.error));
    LARGE_INTEGER start{};
    // The previous copy left the file position at the end; without going back to the start a
    // second copy would be empty.
    if (!::SetFilePointerEx(image.handle, start, nullptr, FILE_BEGIN)) fail_last_error("Не удалось прочитать", image.path);
    copy_from_handle(image.handle, image.path, target, hooks);
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target) {
    link_or_copy_atomically(source, target, CopyHooks{});
}

void link_or_copy_atomically(const fs::path& source, const fs::path& target, const CopyHooks& hooks) {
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

// ---- processes -------------------------------------------------------------

namespace {

// The command line of `program` followed by `args`, split back into exactly
// these strings by CommandLineToArgvW and the C runtime.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::string line = quote_windows_argument(path_to_utf8(program), true);
    if (!args.empty()) line += ' ' + join_windows_arguments(args);
    return widen(line);
}

// NoWindow runs a console program with no window at all. HiddenOwn gives it a new console, whose
// window create_process hides. Inherit needs no flag, as a child shares our console by default.
DWORD creation_flags(ConsoleMode mode) {
    switch (mode) {
        case ConsoleMode::NoWindow: return CREATE_NO_WINDOW;
        case ConsoleMode::HiddenOwn: return CREATE_NEW_CONSOLE;
        case ConsoleMode::Inherit: break;
    }
    return 0;
}

// A start refused for want of a passing resource (the system's own process
// creation failing under load) is asked again after a short pause; any other
// refusal is final at once.
bool start_may_pass(DWORD error) {
    return error == ERROR_INTERNAL_ERROR || error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_OUTOFMEMORY;
}

template <typename Start>
bool start_with_retries(Start start) {
    for (int attempt = 1;; ++attempt) {
        if (start()) return true;
        const DWORD error = ::GetLastError();
        if (attempt == 3 || !start_may_pass(error)) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(100 * attempt);
    }
}

// Starts `spec` without handing it any of our handles.
PROCESS_INFORMATION create_process(const ProcessSpec& spec) {
    std::wstring line = command_line(spec.program, spec.args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (spec.console == ConsoleMode::HiddenOwn) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    std::wstring dir = spec.working_dir.empty() ? std::wstring() : spec.working_dir.native();
    PROCESS_INFORMATION process{};
    if (!start_with_retries([&] {
            return ::CreateProcessW(spec.program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                    creation_flags(spec.console), nullptr, dir.empty() ? nullptr : dir.c_str(),
                                    &startup, &process) != FALSE;
        }))
        fail_last_error("Не удалось запустить", spec.program);
    return process;
}

// Waits without limit. The exit code is unsigned in Windows, so a crash code such as 0xC0000005
// comes out as a negative number.
int wait_exit_code(HANDLE process) {
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
        throw Error("Не удалось дождаться процесса: " + win::error_message(::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        throw Error("Не удалось узнать код завершения: " + win::error_message(::GetLastError()));
    return static_cast<int>(code);
}

// A command name found the way a careful shell would: a name with a folder
// stays as given; a bare name is looked up in the system folder, then in the
// absolute folders of PATH, never in the current folder (which may be the
// game folder, writable by anyone who can drop a "schtasks.exe" there).
fs::path find_command(const std::string& name) {
    fs::path given = path_from_utf8(name);
    // "tools\x.exe" is not searched for; it keeps meaning a path relative to the current folder.
    if (given.has_parent_path() || given.is_absolute()) return given;
    std::vector<fs::path> folders;
    wchar_t system_dir[MAX_PATH + 1];
    UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    // A length above MAX_PATH is the size needed and says that the buffer holds no path.
    if (length > 0 && length <= MAX_PATH) folders.emplace_back(std::wstring(system_dir, length));
    if (auto path = get_env("PATH")) {
        std::wstring list = widen(*path);
        size_t start = 0;
        // The last entry has no semicolon, so its end is the list size and start moves one past
        // it, which ends the loop. An empty entry yields an empty text and is skipped below.
        while (start <= list.size()) {
            size_t end = list.find(L';', start);
            if (end == std::wstring::npos) end = list.size();
            std::wstring entry = list.substr(start, end - start);
            // Quotes around an entry are not part of the folder name.
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
            fs::path folder(entry);
            // A relative entry such as "." would bring the current folder back into the search.
            if (!entry.empty() && folder.is_absolute()) folders.push_back(folder);
            start = end + 1;
        }
    }
    std::vector<std::wstring> names;
    // Tried as written first, then with the endings added, since a dot need not begin an
    // extension: "tool.1" is also looked for as "tool.1.exe". Batch files are found only when
    // named in full.
    if (given.has_extension()) names.push_back(given.native());
    names.push_back(given.native() + L".exe");
    names.push_back(given.native() + L".com");
    // The folder counts before the ending: each name is tried in the system folder before the
    // first folder of PATH.
    for (const auto& folder : folders) {
        for (const auto& candidate_name : names) {
            fs::path candidate = folder / candidate_name;
            DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    // The probes above leave varying error codes, so the one that fits is set before it is read
    // here.
    fail_last_error("Не удалось запустить", given);
}

// A separate handle is made inheritable and the original left as it is, so other children started
// meanwhile do not receive it. Empty when there is nothing to duplicate, as in a program without a
// console.
Handle inheritable_duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!handle || handle == INVALID_HANDLE_VALUE) return Handle();
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

// Reading from it ends at once and writing to it vanishes. It is inheritable from the start, so it
// can be given to a child as it is.
Handle open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
}

// System commands: no window, standard output read through a pipe. The child
// gets exactly its three standard handles, named in an attribute list, and
// none of the other inheritable handles the process may hold.
class WindowsCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw Error("Пустая команда");
        fs::path program = find_command(argv.front());
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        std::wstring line = command_line(program, args);

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_raw = nullptr, write_raw = nullptr;
        if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) fail_last_error("Не удалось запустить", program);
        Handle read_end(read_raw), write_end(write_raw);
        ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

        Handle null_device = open_null_device();
        Handle error_copy = inheritable_duplicate(::GetStdHandle(STD_ERROR_HANDLE));
        HANDLE input = null_device ? null_device.get() : nullptr;
        HANDLE error = error_copy ? error_copy.get() : input;

        std::vector<HANDLE> inherited{write_end.get()};
        if (input) inherited.push_back(input);
        if (error && error != input) inherited.push_back(error);

        SIZE_T list_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
        std::vector<unsigned char> list_storage(list_size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
            fail_last_error("Не удалось запустить", program);
        std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> list_guard(
            attributes, &::DeleteProcThreadAttributeList);
        if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            fail_last_error("Не удалось запустить", program);

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = write_end.get();
        startup.StartupInfo.hStdError = error;
        startup.lpAttributeList = attributes;

        PROCESS_INFORMATION process{};
        if (!start_with_retries([&] {
                return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &process) != FALSE;
            }))
            fail_last_error("Не удалось запустить", program);
        Handle process_handle(process.hProcess), thread_handle(process.hThread);
        // Our copy of the write end must go, or the read below never sees the end.
        write_end.reset();
        null_device.reset();
        error_copy.reset();

        CommandResult result;
        char buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            result.output.append(buffer, got);
        }
        result.exit_code = wait_exit_code(process_handle.get());
        return result;
    }

    // Gives no output back, so there is no pipe that could fill up while the time runs. A process
    // that takes too long is ended and reported as an error.
    CommandResult run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = find_command(argv.front());
        spec.args.assign(argv.begin() + 1, argv.end());
        spec.console = ConsoleMode::NoWindow;
        PROCESS_INFORMATION process = create_process(spec);
        Handle process_handle(process.hProcess), thread_handle(process.hThread);
        DWORD waited = ::WaitForSingleObject(process_handle.get(), static_cast<DWORD>(timeout.count()));
        if (waited == WAIT_TIMEOUT) {
            ::TerminateProcess(process_handle.get(), 1);
            ::WaitForSingleObject(process_handle.get(), 5000);
            // By now the process was told to end and given up to five seconds for it, as
            // TerminateProcess does not wait. The time in the text is cut to whole seconds: 1500
            // ms reads as 1.
            throw Error(path_to_utf8(spec.program) + " не завершился за " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " с");
        }
        return {wait_exit_code(process_handle.get()), ""};
    }
};

}  // namespace

int run_and_wait(const ProcessSpec& spec) {
    PROCESS_INFORMATION process = create_process(spec);
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    return wait_exit_code(process_handle.get());
}

std::optional<int> run_and_wait(const ProcessSpec& spec, const std::atomic<bool>& cancel) {
    PROCESS_INFORMATION process = create_process(spec);
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    for (;;) {
        // The wait of 10 ms is also the longest delay before a cancel is noticed.
        const DWORD waited = ::WaitForSingleObject(process_handle.get(), 10);
        // Checked before the cancel flag, so a process that has already ended reports its code
        // even if a cancel came at the same time.
        if (waited == WAIT_OBJECT_0) return wait_exit_code(process_handle.get());
        if (waited != WAIT_TIMEOUT)
            throw Error("Не удалось дождаться процесса: " + win::error_message(::GetLastError()));
        if (cancel.load()) {
            ::TerminateProcess(process_handle.get(), 1);
            ::WaitForSingleObject(process_handle.get(), INFINITE);
            // Reached only after the wait for the ended process, so its files are no longer held
            // by it.
            return std::nullopt;
        }
    }
}

void start_detached(const ProcessSpec& spec) {
    // A Windows process outlives its parent; the handles are all we let go of.
    PROCESS_INFORMATION process = create_process(spec);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

CommandRunner& system_command_runner() {
    static WindowsCommandRunner runner;
    return runner;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_exists(long pid) {
    if (pid <= 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // Denied access still proves that a process has this id; other errors are taken to mean that
    // there is none.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // An ended process keeps its id while a handle to it is open somewhere, so opening it is not
    // proof enough.
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

// ---- named mutexes -----------------------------------------------------------

NamedMutexResult create_named_mutex(const std::string& name) {
    std::wstring wide_name = widen(name);
    // Created without taking ownership: that the name exists is the signal, and nobody waits for
    // the mutex.
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide_name.c_str());
    DWORD error = ::GetLastError();  // read at once: nothing may run in between
    NamedMutexResult result;
    // Becomes 0 when the call failed, which close_named_mutex accepts.
    result.handle = reinterpret_cast<std::uintptr_t>(handle);
    // Access denied: the mutex exists, created by a process with more rights
    // (an elevated one), and we may not open it.
    result.already_exists = error == ERROR_ALREADY_EXISTS || (!handle && error == ERROR_ACCESS_DENIED);
    return result;
}

bool named_mutex_exists(const std::string& name) {
    std::wstring wide_name = widen(name);
    HANDLE handle = ::OpenMutexW(SYNCHRONIZE, FALSE, wide_name.c_str());
    // A mutex we may not open exists all the same, just as in create_named_mutex.
    if (!handle) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(handle);
    return true;
}

// The system removes the mutex with its last handle; until then named_mutex_exists finds it.
void close_named_mutex(std::uintptr_t handle) {
    if (handle) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// ---- shell services ------------------------------------------------------------

int show_message_box(const std::string& text, const std::string& caption, unsigned style) {
    return ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), style);
}

void set_app_user_model_id(const std::string& id) {
    ::SetCurrentProcessExplicitAppUserModelID(widen(id).c_str());
}

// Asks about the rights this process really has: an administrator whose program was started
// without elevation gets false.
bool is_user_admin() { return ::IsUserAnAdmin() != FALSE; }

namespace {

// ShellExecuteExW "runas"; with `wait`, the started process is waited for and
// its exit code read.
ElevatedRun shell_execute_runas(const fs::path& program, const std::string& parameters, const fs::path& working_dir,
                                bool wait) {
    std::wstring wide_parameters = widen(parameters);
    // The shell may hand the verb to extensions that expect COM on this thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC makes the call finish its work before returning, as this thread may end soon after.
    // FLAG_NO_UI keeps the shell from showing its own error box.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.lpDirectory = working_dir.empty() ? nullptr : working_dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Without this flag no process handle is returned and there would be nothing to wait for.
    if (wait) info.fMask |= SEE_MASK_NOCLOSEPROCESS;
    BOOL started = ::ShellExecuteExW(&info);
    // Read before CoUninitialize, which could overwrite it.
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    // Undone only if it succeeded. When the thread already uses COM in another mode, the call
    // fails and that use is not ours to end.
    if (SUCCEEDED(com)) ::CoUninitialize();
    ElevatedRun run;
    if (!started) {
        // ERROR_CANCELLED is the user's refusal at the consent prompt; other codes are real
        // failures.
        run.start = error == ERROR_CANCELLED ? ElevatedStart::Refused : ElevatedStart::Failed;
        return run;
    }
    run.start = ElevatedStart::Started;
    // The handle may be missing even after a successful start, for instance when a running program
    // took the request over. The exit code is then left as constructed.
    if (info.hProcess) {
        Handle process(info.hProcess);
        DWORD code = 0;
        if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
            ::GetExitCodeProcess(process.get(), &code))
            run.exit_code = static_cast<int>(code);
    }
    return run;
}

}  // namespace

ElevatedStart shell_execute_elevated(const fs::path& program, const std::string& parameters,
                                     const fs::path& working_dir) {
    return shell_execute_runas(program, parameters, working_dir, false).start;
}

ElevatedRun shell_execute_elevated_and_wait(const fs::path& program, const std::string& parameters,
                                            const fs::path& working_dir) {
    return shell_execute_runas(program, parameters, working_dir, true);
}

void restrict_dll_search() noexcept {
    // Present since Windows 8 (and 7 with KB2533623): looked up, not imported.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")));
    // From here on, for the whole process, libraries loaded by bare name are looked for in the
    // system folder alone, not beside the program or in the current folder.
    if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Answers by trying, because the permissions of a folder alone do not say what a write would do.
// Only a denial counts: a missing folder or a full disk gives false.
bool write_access_denied(const fs::path& folder) {
    // Process id and clock keep two probes in the same folder from using one name.
    const fs::path probe = folder / (L".lumvale-write-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(::GetTickCount64()));
    // The file is deleted when its handle closes, so nothing is left behind even if the process is
    // killed.
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(file);
    return false;
}

// A process keeps its current folder open, so that folder could not be renamed or deleted while we
// run. The system folder takes its place; if its path cannot be had, nothing changes.
void leave_working_folder() {
    wchar_t system_dir[MAX_PATH + 1];
    UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) ::SetCurrentDirectoryW(system_dir);
}

namespace {
// Shared by the setter and delete_at_restart. Empty until the setter is called, which means that
// no folder is allowed.
fs::path& restart_delete_folder() {
    static fs::path folder;
    return folder;
}

// Case-insensitive comparison of two absolute paths, as the file system does.
bool same_folder(const fs::path& a, const fs::path& b) {
    // Compares text only: two paths that reach one folder through a link count as different.
    const std::wstring left = absolute_path(a).lexically_normal().wstring();
    const std::wstring right = absolute_path(b).lexically_normal().wstring();
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}
}  // namespace

void allow_restart_deletes_in(const fs::path& folder) { restart_delete_folder() = folder; }

bool delete_at_restart(const fs::path& path) {
    if (is_user_admin()) {
        const fs::path& allowed = restart_delete_folder();
        // Only files directly in the folder pass. With "C:\x" allowed, "C:\x\a.exe" is accepted
        // and "C:\x\y\a.exe" is not. Without administrator rights this test is skipped.
        if (allowed.empty() || !same_folder(absolute_path(path).parent_path(), allowed)) return false;
    }
    // A missing target means delete. The request goes into a machine-wide list that ordinary users
    // may not write, so for them this normally returns false.
    return ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
}

// ---- folders and files without following reparse points -------------------

namespace {

// What an open handle names: refused when it is a reparse point (a
// symbolic link, a junction or any other kind) or not of the wanted type.
void check_opened(HANDLE handle, const fs::path& path, bool folder) {
    // Asked of the handle, not of the path, so the object that is checked is the one used
    // afterwards.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        fail_last_error(folder ? "Не удалось создать папку" : "Не удалось записать", path);
    // Tested before the type, since a junction also carries the directory attribute and would pass
    // for a folder.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(path));
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && !is_folder) throw Error("Не удалось создать папку " + path_to_utf8(path) + ": это не папка");
    if (!folder && is_folder) throw Error("Не удалось записать " + path_to_utf8(path) + ": это папка");
}

// Creates and opens each folder below `base` in turn. The opened folders
// are held without delete sharing, so none of them can be renamed or
// replaced by a link until the caller is done.
std::vector<Handle> walk_folders(fs::path& current, const std::vector<fs::path>& parts, std::size_t count) {
    std::vector<Handle> held;
    for (std::size_t i = 0; i < count; ++i) {
        // current is both input and result: it starts as the base, which must exist, and ends as
        // the deepest folder made.
        current /= parts[i];
        // "Already exists" is also the answer for a plain file of that name; check_opened refuses
        // that one below.
        if (!::CreateDirectoryW(current.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail_last_error("Не удалось создать папку", current);
        // Opens a link as itself, so the check can see it. The next level is created only after
        // this one is held and checked; the other order would let a link in between lead
        // elsewhere.
        Handle folder(::CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder) fail_last_error("Не удалось создать папку", current);
        check_opened(folder.get(), current, true);
        held.push_back(std::move(folder));
    }
    return held;
}

}  // namespace

// ---- deleting a tree without entering links -----------------------------------

namespace {

// Marks the open entry for deletion (it goes when the last handle closes). A
// read-only file is made writable first, through the same handle.
bool delete_by_handle(HANDLE handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
        // Zero in this field means "leave unchanged". A file with nothing but the read-only bit
        // would come to 0 and stay read-only; NORMAL says that no attribute is wanted. The zero
        // times left in the structure keep the old times in the same way.
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // Fails for a folder that still has entries.
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// A name of one entry of a folder, nothing that could lead out of it.
bool single_name(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos &&
           name.size() <= 32767;
}

// Opens the entry `name` of the open folder `parent` as itself: a link or
// any other reparse point is opened, never followed, and no path above the
// folder is looked at again. The system's error code in `error` on failure.
Handle open_child(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, DWORD& error) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result =
        ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr, 0, share, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (result < 0) {
        error = ::RtlNtStatusToDosError(result);
        return Handle();
    }
    return Handle(handle);
}

struct Listed {
    std::wstring name;
    DWORD attributes;
};

// The entries of an open folder, read through its handle: the folder that
// was checked is the one listed.
std::vector<Listed> list_folder(HANDLE folder) {
    std::vector<Listed> entries;
    alignas(8) unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS what = FileFullDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder, what, buffer, sizeof buffer)) {
        what = FileFullDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* item = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + at);
            const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back({name, item->FileAttributes});
            if (item->NextEntryOffset == 0) break;
            at += item->NextEntryOffset;
        }
    }
    return entries;
}

void remove_child(HANDLE parent, const std::wstring& name, DWORD hint);

// Everything is opened as itself and judged by its handle: a symbolic link,
// a junction or any other reparse point is deleted as an entry, never
// entered. A real folder is emptied through its handle, each entry opened
// relative to it, so that renaming a folder on the way, or putting a
// junction in its place, changes nothing of what is removed.
void remove_opened(HANDLE entry) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry, &info)) return;
    const bool real_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (real_folder)
        for (const Listed& child : list_folder(entry)) remove_child(entry, child.name, child.attributes);
    delete_by_handle(entry, info.dwFileAttributes);
}

// How an entry is opened for its removal, by what its listing said (the
// handle has the last word). A real folder is held without delete sharing
// while it is emptied, so nobody can rename or delete it meanwhile.
DWORD removal_share(DWORD hint) {
    const bool folder = (hint & FILE_ATTRIBUTE_DIRECTORY) && !(hint & FILE_ATTRIBUTE_REPARSE_POINT);
    return folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

DWORD removal_access(DWORD hint) {
    const bool folder = (hint & FILE_ATTRIBUTE_DIRECTORY) && !(hint & FILE_ATTRIBUTE_REPARSE_POINT);
    return DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (folder ? FILE_LIST_DIRECTORY : 0);
}

void remove_child(HANDLE parent, const std::wstring& name, DWORD hint) {
    if (!single_name(name)) return;
    DWORD error = 0;
    Handle entry = open_child(parent, name, removal_access(hint), removal_share(hint), error);
    if (entry) {
        remove_opened(entry.get());
        return;
    }
    // No right to change the entry itself: its folder's right may still
    // allow removing the name (a folder only when it is empty).
    Handle bare = open_child(parent, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (bare) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        ::SetFileInformationByHandle(bare.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
}

// The tree at `path`: its top opened as itself by its path, everything
// below relative to the folder above it.
void remove_tree_at(const fs::path& path) {
    const DWORD hint = ::GetFileAttributesW(path.c_str());
    if (hint == INVALID_FILE_ATTRIBUTES) return;
    Handle entry(::CreateFileW(path.c_str(), removal_access(hint), removal_share(hint), nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) {
        // No delete right on the entry itself: its folder's right may still
        // allow removing a name (never a folder's content through it).
        if (hint & FILE_ATTRIBUTE_DIRECTORY) ::RemoveDirectoryW(path.c_str());
        else ::DeleteFileW(path.c_str());
        return;
    }
    remove_opened(entry.get());
}

bool same_path_text(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// `path` with each short (8.3) name spelled out; empty when the system does not tell.
std::wstring long_form(const std::wstring& path) {
    const DWORD size = ::GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), size);
    if (length == 0 || length >= size) return {};
    buffer.resize(length);
    return buffer;
}

}  // namespace

HeldFolder::HeldFolder(const fs::path& path) {
    std::wstring meant = absolute_path(path).native();
    while (meant.size() > root_length(meant) && meant.back() == L'\\') meant.pop_back();
    path_ = fs::path(meant);
    // Without delete sharing: nobody renames the folder, deletes it or puts
    // anything in its place while it is held. The delete right is only for
    // removing the folder itself at the end; refused it (a process whose
    // working folder it is), the folder is held all the same.
    const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle folder(::CreateFileW(meant.c_str(), access | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr));
    if (!folder && (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_SHARING_VIOLATION))
        folder = Handle(::CreateFileW(meant.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      flags, nullptr));
    if (!folder) fail_last_error("Не удалось открыть папку", path_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) fail_last_error("Не удалось открыть папку", path_);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw LinkInPath("Ссылка на пути: " + path_to_utf8(path_));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть папку " + path_to_utf8(path_) + ": это не папка");
    // A junction or link above the folder (or a mount point) leads to a
    // folder whose final path is another.
    const std::wstring final = final_path_of(folder.get());
    if (final.empty()) fail_last_error("Не удалось открыть папку", path_);
    if (!same_path_text(final, meant) && !same_path_text(final, long_form(meant)))
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(path_) + " ведёт в " + narrow(final));
    handle_ = reinterpret_cast<std::intptr_t>(folder.release());
}

HeldFolder::~HeldFolder() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::vector<fs::path> HeldFolder::names() const {
    std::vector<fs::path> names;
    if (handle_ == -1) return names;
    for (const Listed& entry : list_folder(reinterpret_cast<HANDLE>(handle_))) names.emplace_back(entry.name);
    return names;
}

std::optional<std::string> HeldFolder::read_file(const fs::path& name, std::size_t limit) const {
    const fs::path shown = path_ / name;
    const std::wstring& text = name.native();
    if (handle_ == -1 || !single_name(text)) throw Error("Не удалось открыть " + path_to_utf8(shown));
    DWORD error = 0;
    Handle file = open_child(reinterpret_cast<HANDLE>(handle_), text, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (!file) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw Error(system_error_text("Не удалось открыть", shown, static_cast<int>(error)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось открыть", shown);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть " + path_to_utf8(shown) + ": не обычный файл");
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) fail_last_error("Не удалось прочитать", shown);
        if (got == 0) break;
        content.append(buffer, got);
        if (content.size() > limit) throw Error("Не удалось прочитать " + path_to_utf8(shown) + ": файл слишком велик");
    }
    return content;
}

void HeldFolder::move_over(const fs::path& name, const HeldFolder& destination, const fs::path& new_name) const {
    const fs::path shown = path_ / name;
    const std::wstring& from = name.native();
    const std::wstring& to = new_name.native();
    if (handle_ == -1 || destination.handle_ == -1 || !single_name(from) || !single_name(to))
        throw Error("Не удалось переименовать " + path_to_utf8(shown));
    DWORD error = 0;
    Handle file = open_child(reinterpret_cast<HANDLE>(handle_), from, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (!file) throw Error(system_error_text("Не удалось переименовать", shown, static_cast<int>(error)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось переименовать", shown);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw Error("Не удалось переименовать " + path_to_utf8(shown) + ": не обычный файл");
    auto rename_to = [&](HANDLE root, const std::wstring& target) {
        const std::size_t bytes = target.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = root;
        rename->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(rename->FileName, target.c_str(), bytes);
        return ::SetFileInformationByHandle(file.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) !=
               FALSE;
    };
    // The new name relative to the destination's open folder; where the
    // system takes no such name (Wine), the final path of that held folder,
    // which nobody can rename or replace while it is held.
    const HANDLE root = reinterpret_cast<HANDLE>(destination.handle_);
    if (rename_to(root, to)) return;
    if (::GetLastError() != ERROR_INVALID_PARAMETER) fail_last_error("Не удалось заменить", destination.path_ / new_name);
    const std::wstring folder = final_path_of(root);
    if (folder.empty()) fail_last_error("Не удалось заменить", destination.path_ / new_name);
    const bool unc = folder.rfind(L"\\\\", 0) == 0;
    const std::wstring nt = (unc ? L"\\??\\UNC\\" + folder.substr(2) : L"\\??\\" + folder) +
                            (folder.back() == L'\\' ? L"" : L"\\") + to;
    if (!rename_to(nullptr, nt)) fail_last_error("Не удалось заменить", destination.path_ / new_name);
}

bool HeldFolder::remove(const fs::path& name) noexcept {
    try {
        const std::wstring& text = name.native();
        if (handle_ == -1 || !single_name(text)) return false;
        const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
        DWORD error = 0;
        const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        DWORD hint = 0;
        {
            Handle probe = open_child(folder, text, FILE_READ_ATTRIBUTES, all, error);
            if (!probe) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            BY_HANDLE_FILE_INFORMATION info{};
            if (::GetFileInformationByHandle(probe.get(), &info)) hint = info.dwFileAttributes;
        }
        remove_child(folder, text, hint);
        Handle left = open_child(folder, text, FILE_READ_ATTRIBUTES, all, error);
        return !left && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    } catch (...) {
        return false;
    }
}

bool HeldFolder::remove_self() noexcept {
    if (handle_ == -1) return false;
    Handle folder(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    // Refused while anything is in it; the folder goes as this handle closes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(folder.get(), FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

PinnedFile::PinnedFile(const fs::path& path) : path_(path) {
    // Read sharing only: the program can still be started from its path (an
    // image is opened for reading), but nobody writes, renames or deletes it.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) fail_last_error("Не удалось открыть", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось открыть", path);
    // Links and folders are refused by what the handle says, so a swap at the path cannot change
    // the answer.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть " + path_to_utf8(path) + ": не обычный файл");
    // Handed over last: if the constructor throws, the destructor does not run, and the local
    // owner closes the file instead.
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

PinnedFile::~PinnedFile() {
    // -1 is INVALID_HANDLE_VALUE as a number and means that nothing is open.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Reads on from the current position and may return less than asked; 0 means the end of the file
// or a size of 0.
std::size_t PinnedFile::read(void* data, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &got, nullptr))
        fail_last_error("Не удалось прочитать", path_);
    return got;
}

// Null stands for each kind of failure, not only for a lock held by someone else.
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
        // The local owner keeps the handle until the lock object exists. If creating that throws,
        // the handle is still closed; only the release on the next line gives it up.
        std::unique_ptr<FileLock> lock(new FileLock(path, reinterpret_cast<std::intptr_t>(file.get())));
        file.release();
        return lock;
    } catch (...) {
        return nullptr;
    }
}

// Closing gives up the lock and deletes the file in one step.
FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Keeps reading until size bytes are there, so a smaller result means the end of the file. It also
// moves the position from which read goes on.
std::size_t PinnedFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // A synchronous handle reads at the offset the OVERLAPPED names.
        OVERLAPPED at{};
        const std::uint64_t position = offset + done;
        // The 64-bit position goes in as two halves: 0x180000000 gives 0x80000000 here and 1 in
        // the high part.
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::size_t left = size - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, chunk, &got, &at)) {
            // With an offset given, a read at or past the end fails with this code instead of
            // returning zero bytes; both are treated as the end.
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

namespace {

// The usual "S-1-..." form of a security identifier. Empty on failure, which current_user_sid
// takes as a sign to try the next source.
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = narrow(text);
    ::LocalFree(text);
    return result;
}

// The user signed in to the session (domain and name), looked up as a SID.
std::string session_user_sid() {
    auto query = [](WTS_INFO_CLASS what) {
        wchar_t* buffer = nullptr;
        DWORD bytes = 0;
        std::wstring value;
        if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &buffer, &bytes) &&
            buffer) {
            value = buffer;
            ::WTSFreeMemory(buffer);
        }
        return value;
    };
    const std::wstring user = query(WTSUserName);
    // Nobody is signed in, as in the session of the services.
    if (user.empty()) return {};
    const std::wstring domain = query(WTSDomainName);
    // The domain is put in front so that a local account and a domain account of the same name are
    // not confused.
    const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    // The call above only asks for the sizes and fails by design; a size still at 0 means the
    // account was not found.
    if (sid_size == 0) return {};
    std::vector<unsigned char> sid(sid_size);
    // The result is not used, but the lookup needs a buffer for the domain to succeed.
    std::wstring found_domain(domain_size + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(), &domain_size, &use))
        return {};
    return sid_text(sid.data());
}

// The user of this process's token.
std::string token_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    // The structure points to an identifier stored behind it in the same buffer, so the buffer
    // must live until the text is made.
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

// The session comes first because a program elevated with another account's password runs under
// that account, while the session still belongs to the person at the desktop. The process token is
// the fallback.
std::string current_user_sid() {
    std::string sid = session_user_sid();
    return sid.empty() ? token_user_sid() : sid;
}

// Each kind of reparse point counts, junctions included, not only symbolic links. A path whose
// attributes cannot be read gives false.
bool is_link(const fs::path& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool remove_tree(const fs::path& path) noexcept {
    try {
        remove_tree_at(path);
        // Success is judged by what is left, not by the single steps, so a path that was missing
        // from the start gives true.
        const DWORD left = ::GetFileAttributesW(path.c_str());
        if (left != INVALID_FILE_ATTRIBUTES) return false;
        const DWORD error = ::GetLastError();
        // A file marked for deletion but still open elsewhere answers with denied access, not with
        // "not found", and so counts as not removed.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    } catch (...) {
        return false;
    }
}

void create_folders_no_follow(const fs::path& base, const std::vector<fs::path>& parts) {
    fs::path current = base;
    // The returned handles are dropped at the end of this statement: the folders are checked while
    // they are made but no longer held afterwards.
    walk_folders(current, parts, parts.size());
}

NoFollowFile::NoFollowFile(const fs::path& base, const std::vector<fs::path>& parts) {
    if (parts.empty()) throw Error("Не удалось записать " + path_to_utf8(base) + ": пустое имя файла");
    fs::path current = base;
    // Covers all parts but the last, the file name. The handles live until the constructor ends,
    // so no folder on the way can be swapped before the file is open.
    const std::vector<Handle> held = walk_folders(current, parts, parts.size() - 1);
    path_ = current / parts.back();
    // The reparse point itself is opened, never what it names; it is
    // checked before anything is cut.
    Handle file(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail_last_error("Не удалось записать", path_);
    check_opened(file.get(), path_, false);
    // OPEN_ALWAYS keeps old content, and the position is still 0, so this empties the file. A mode
    // that empties on opening would do so before the check above.
    if (!::SetEndOfFile(file.get())) fail_last_error("Не удалось записать", path_);
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

NoFollowFile::~NoFollowFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Appends at the current position; the whole size is written or an error is thrown.
void NoFollowFile::write(const void* data, std::size_t size) {
    write_all(reinterpret_cast<HANDLE>(handle_), static_cast<const char*>(data), size, path_);
}

void NoFollowFile::close() {
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Cleared before closing, so the destructor does not close it again even if this throws, and a
    // second close does nothing. Closing here reports an error that the destructor would pass
    // over.
    handle_ = -1;
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file)) fail_last_error("Не удалось записать", path_);
}

}  // namespace lumvale
