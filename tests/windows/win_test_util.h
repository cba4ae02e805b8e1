// Small fixtures of the Windows suites.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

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
    ~TempDir() {
        std::error_code ignored;
        // Read-only files would stop remove_all.
        for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(path, ignored);
    }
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

// The helper program built beside the test programs.
inline std::filesystem::path child_program() { return running_executable().parent_path() / "win_child.exe"; }

}  // namespace lumvale::wintest
