// Small fixtures of the Windows suites.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"

namespace lumvale::wintest {

// A fresh folder under the user's temporary folder, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static int counter = 0;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (;;) {
            path = base / ("lumvale-win-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
            if (::CreateDirectoryW(path.c_str(), nullptr)) break;
        }
    }
    // Read-only files included; a junction a test made is removed, not entered.
    ~TempDir() { lumvale::remove_tree(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A directory junction at `link` to `target` (an existing folder). False where
// the system has no junctions (Wine 8 answers ERROR_NOT_SUPPORTED).
inline bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring printed = target.wstring();
    const size_t names = (substitute.size() + 1 + printed.size() + 1) * sizeof(wchar_t);
    // REPARSE_DATA_BUFFER for a mount point: tag, length, reserved, then the
    // four name offsets and lengths and both names, each ending in a null.
    std::vector<unsigned char> buffer(16 + names, 0);
    auto put16 = [&](size_t at, size_t value) {
        const auto v = static_cast<WORD>(value);
        std::memcpy(buffer.data() + at, &v, sizeof v);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, printed.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), printed.c_str(),
                (printed.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(handle);
    if (!made) ::RemoveDirectoryW(link.c_str());
    return made != FALSE;
}

// The helper program built beside the test programs.
inline std::filesystem::path child_program() { return running_executable().parent_path() / "win_child.exe"; }

}  // namespace lumvale::wintest
