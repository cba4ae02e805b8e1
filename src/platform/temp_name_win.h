// Fresh names in the user's temporary folder, shared by create_temp_dir and
// create_temp_file on Windows. Nothing outside src/platform uses it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumvale::win {

// Makes a new entry named `prefix` + 8 random characters + `suffix` in the
// user's temporary folder and returns its path. `create` makes the entry (it
// may keep a handle to it) and returns 0, or the GetLastError() code; a name
// that exists already costs another try. Throws Error (`failure` + folder +
// system text) otherwise.
std::filesystem::path create_in_temp_folder(std::string_view prefix, std::string_view suffix,
                                            const std::function<unsigned long(const std::filesystem::path&)>& create,
                                            const std::string& failure);

}  // namespace lumvale::win
