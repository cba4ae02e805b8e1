// Small fixtures of the Windows suites.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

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

// What a program with the user's rights might try on a file another one
// relies on: each attempt by name with its GetLastError() code, 0 where it
// got through (the file may then be changed, moved or gone). "read" is the
// one attempt that a file held for reading must still allow.
struct Attempt {
    std::string name;
    DWORD error;
};
inline std::vector<Attempt> tamper_with(const std::filesystem::path& file) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    auto open = [&](DWORD access, DWORD share, DWORD disposition) -> DWORD {
        HANDLE handle =
            ::CreateFileW(file.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
        DWORD written = 0;
        if (access & (GENERIC_WRITE | FILE_APPEND_DATA)) ::WriteFile(handle, "tampered", 8, &written, nullptr);
        ::CloseHandle(handle);
        return 0;
    };
    const std::filesystem::path moved = file.wstring() + L".moved", other = file.wstring() + L".other";
    std::vector<Attempt> attempts;
    attempts.push_back({"read", open(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)});
    attempts.push_back({"write", open(GENERIC_WRITE, all, OPEN_EXISTING)});
    attempts.push_back({"append", open(FILE_APPEND_DATA, all, OPEN_EXISTING)});
    attempts.push_back({"truncate", open(GENERIC_WRITE, all, TRUNCATE_EXISTING)});
    attempts.push_back({"create over", open(GENERIC_WRITE, all, CREATE_ALWAYS)});
    attempts.push_back({"open to delete", open(DELETE, all, OPEN_EXISTING)});
    if (::MoveFileExW(file.c_str(), moved.c_str(), 0)) {
        attempts.push_back({"rename", 0});
        ::MoveFileExW(moved.c_str(), file.c_str(), 0);
    } else {
        attempts.push_back({"rename", ::GetLastError()});
    }
    {
        std::ofstream(other, std::ios::binary) << "tampered";
        const BOOL replaced = ::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
        attempts.push_back({"replace by rename", replaced ? 0 : ::GetLastError()});
        ::DeleteFileW(other.c_str());
    }
    attempts.push_back({"delete", ::DeleteFileW(file.c_str()) ? 0 : ::GetLastError()});
    return attempts;
}

// The names of tamper_with's attempts, in order.
inline std::vector<std::string> attempt_names(const std::vector<Attempt>& attempts) {
    std::vector<std::string> names;
    for (const Attempt& attempt : attempts) names.push_back(attempt.name);
    return names;
}

// tamper_with(file) from another process (the helper program).
inline std::vector<Attempt> tamper_from_child(const std::filesystem::path& file) {
    const CommandResult child = run_command({path_to_utf8(child_program()), "tamper", path_to_utf8(file)});
    std::vector<Attempt> attempts;
    for (size_t start = 0, end; (end = child.output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = child.output.substr(start, end - start);
        const size_t equals = line.rfind('=');
        if (equals == std::string::npos) continue;
        attempts.push_back({line.substr(0, equals), static_cast<DWORD>(std::stoul(line.substr(equals + 1)))});
    }
    return attempts;
}

}  // namespace lumvale::wintest
