// A private temporary folder per test and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumvale::test {

// A new folder in the user's temporary folder (canonical path, owner-only),
// removed with everything in it at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(std::string_view prefix = "lumvale-test-");
    ~TempDir();
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The whole file, or "" when it is missing or cannot be read.
std::string read_file_or_empty(const std::filesystem::path& path);

// Creates the parent folders and writes `content`; throws std::runtime_error
// when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace lumvale::test
