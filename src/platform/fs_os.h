// The steps fs_common.cpp takes from fs_posix.cpp or fs_win.cpp. Nothing
// outside src/platform uses them.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumvale::os {

// Renames `from` over `to` in one step, through to the disk; throws Error.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the file `path` afresh and writes `content` through to the disk. A
// leftover entry of that name (a link included) is removed first, never
// written through. Throws Error, and removes the file again when it was
// made but not written whole.
void write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace lumvale::os
