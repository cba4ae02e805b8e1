#include "platform/tempdir.h"

#include <windows.h>

#include "platform/temp_name_win.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path create_temp_dir(std::string_view prefix) {
    // The user's temporary folder lies in the profile and grants access to
    // that user alone; a new folder inherits its permissions. CreateDirectoryW
    // fails on an existing name.
    return win::create_in_temp_folder(
        prefix, "",
        [](const fs::path& candidate) -> unsigned long {
            return ::CreateDirectoryW(candidate.c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
        },
        "Не удалось создать временную папку в");
}

}  // namespace lumvale
