#include "platform/tempfile.h"

#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/temp_name_win.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path create_temp_file(std::string_view prefix, std::string_view suffix) {
    // CREATE_NEW refuses a name that exists.
    return win::create_in_temp_folder(
        prefix, suffix,
        [](const fs::path& candidate) -> unsigned long {
            HANDLE handle =
                ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
            ::CloseHandle(handle);
            return ERROR_SUCCESS;
        },
        "Не удалось создать временный файл в");
}

namespace {

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool delete_by_handle(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// Deletes the entry at `path` only while it is still the file `written`: the
// folder is the user's, and a link put at the name must not have this
// program delete something else.
void remove_if_same(const fs::path& path, const BY_HANDLE_FILE_INFORMATION& written) {
    HANDLE handle = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && same_file(info, written)) delete_by_handle(handle);
    ::CloseHandle(handle);
}

// The whole content through `handle` from its start, at most `limit` bytes.
bool read_back(HANDLE handle, std::string& bytes, size_t limit) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) return false;
    bytes.clear();
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) return false;
        if (got == 0) return true;
        bytes.append(buffer, got);
        if (bytes.size() > limit) return true;
    }
}

// The path the open file has now, every link and junction on the way
// resolved; empty when the system does not tell.
fs::path final_path_of(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\" + buffer.substr(7));
    if (buffer.rfind(L"\\\\?\\", 0) == 0) return fs::path(buffer.substr(4));
    return fs::path(buffer);
}

}  // namespace

HeldTempFile::HeldTempFile(std::string_view prefix, std::string_view suffix, std::string_view content,
                           const std::function<void(const fs::path&)>& before_hold) {
    // Written through a handle nobody may share, then deleted through it
    // should writing fail.
    HANDLE writer = INVALID_HANDLE_VALUE;
    path_ = win::create_in_temp_folder(
        prefix, suffix,
        [&writer](const fs::path& candidate) -> unsigned long {
            writer = ::CreateFileW(candidate.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            return writer == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        },
        "Не удалось создать временный файл в");
    BY_HANDLE_FILE_INFORMATION written{};
    for (size_t done = 0; done < content.size();) {
        const size_t left = content.size() - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD count = 0;
        if (!::WriteFile(writer, content.data() + done, chunk, &count, nullptr) || count == 0) {
            const DWORD error = ::GetLastError();
            delete_by_handle(writer);
            ::CloseHandle(writer);
            throw Error(system_error_text("Не удалось записать", path_, static_cast<int>(error)));
        }
        done += count;
    }
    if (!::GetFileInformationByHandle(writer, &written)) {
        const DWORD error = ::GetLastError();
        delete_by_handle(writer);
        ::CloseHandle(writer);
        throw Error(system_error_text("Не удалось записать", path_, static_cast<int>(error)));
    }
    ::CloseHandle(writer);
    if (before_hold) {
        try {
            before_hold(path_);
        } catch (...) {
            remove_if_same(path_, written);
            throw;
        }
    }

    // A reader that shares reading alone cannot be opened beside a handle
    // that may write or delete, and keeps any from being opened while it
    // lives. Between the two handles the user could still reach the file, so
    // the one held must be the file written, with the bytes written.
    HANDLE reader = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (reader == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        remove_if_same(path_, written);
        throw Error(system_error_text("Не удалось удержать", path_, static_cast<int>(error)));
    }
    BY_HANDLE_FILE_INFORMATION held{};
    std::string bytes;
    const bool intact = ::GetFileInformationByHandle(reader, &held) && same_file(held, written) &&
                        !(held.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                        read_back(reader, bytes, content.size()) && bytes == content;
    if (!intact) {
        ::CloseHandle(reader);
        remove_if_same(path_, written);
        throw Error("Не удалось удержать " + path_to_utf8(path_) + ": файл изменили, пока его записывали");
    }
    handle_ = reinterpret_cast<std::intptr_t>(reader);
    volume_ = held.dwVolumeSerialNumber;
    index_ = (std::uint64_t{held.nFileIndexHigh} << 32) | held.nFileIndexLow;
    // Named by its final path from now on: a junction on the way could be
    // pointed elsewhere while the file is held, but a folder above an open
    // file cannot be renamed (NTFS), nor made a junction while it holds
    // anything.
    if (fs::path resolved = final_path_of(reader); !resolved.empty()) path_ = std::move(resolved);
}

void HeldTempFile::let_go() noexcept {
    if (handle_ == -1) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

HeldTempFile::~HeldTempFile() {
    // The deleting handle needs delete access, which the held one keeps
    // anybody from getting: it goes first.
    let_go();
    BY_HANDLE_FILE_INFORMATION held{};
    held.dwVolumeSerialNumber = static_cast<DWORD>(volume_);
    held.nFileIndexHigh = static_cast<DWORD>(index_ >> 32);
    held.nFileIndexLow = static_cast<DWORD>(index_ & 0xffffffffu);
    remove_if_same(path_, held);
}

}  // namespace lumvale
