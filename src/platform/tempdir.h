// Unique folders in the user's temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumvale {

// Create a new folder named `prefix` + random characters in the user's
// temporary folder, readable and writable by the current user only, failing
// rather than reusing a folder that already exists. Returns its absolute
// path. Throws Error on failure.
std::filesystem::path create_temp_dir(std::string_view prefix);

}  // namespace lumvale
