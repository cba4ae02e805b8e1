// Unique files in the user's temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumvale {

// Create a new, empty file named `prefix` + random characters + `suffix` in
// the user's temporary folder, failing rather than opening a file that
// already exists. Returns its absolute path. Throws Error on failure.
std::filesystem::path create_temp_file(std::string_view prefix, std::string_view suffix);

}  // namespace lumvale
