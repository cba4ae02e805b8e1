// Helpers shared by the Win32 implementation files of the platform layer
// (the *_win.cpp files). Nothing outside src/platform uses them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace lumvale::win {

// UTF-8 <-> UTF-16. Invalid input is replaced, never rejected.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's own text for a GetLastError() code, trimmed, in UTF-8.
std::string error_message(unsigned long code);

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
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

// Throws Error: `what`, the path and the system's text for GetLastError().
[[noreturn]] void fail_last_error(const std::string& what, const std::filesystem::path& path);

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring strip_long_prefix(std::wstring path);

// The final path of an open file or folder, without the "\\?\" prefix;
// empty on failure.
std::wstring final_path_of(HANDLE file);

// Length of the root of an absolute path: 3 for "C:\", up to and including the
// separator after the share for "\\server\share\"; 0 for anything else.
std::size_t root_length(const std::wstring& path);

// Writes all of `data` to `file`; throws Error naming `path`. In fs_win.cpp.
void write_all(HANDLE file, const char* data, std::size_t size, const std::filesystem::path& path);

// Copies the open file `in` into the open file `out` (read to its end, each
// block shown to `hooks.on_block`), flushes it and gives it the source's
// times (`info`, taken before reading). In fs_win.cpp.
void copy_handle_into(HANDLE in, HANDLE out, const BY_HANDLE_FILE_INFORMATION& info,
                      const std::filesystem::path& source, const std::filesystem::path& temp, const CopyHooks& hooks);

// copy_file_atomically from a file open for reading at `in` (read from its
// current position to its end; `in` stays open). `source` names it in
// errors. In fs_win.cpp.
void copy_from_handle(HANDLE in, const std::filesystem::path& source, const std::filesystem::path& target,
                      const CopyHooks& hooks);

// Removes the file, link or folder tree at `path` without entering a
// reparse point. In no_follow_win.cpp.
void remove_tree_at(const std::filesystem::path& path);

}  // namespace lumvale::win
