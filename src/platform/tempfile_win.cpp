/*
 * Creates an empty file by handing the shared name generator a function that makes one and closes
 * it again.
 */
#include "platform/tempfile.h"

#include <windows.h>

#include "platform/temp_name_win.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path create_temp_file(std::string_view prefix, std::string_view suffix) {
    // CREATE_NEW refuses a name that exists.
    return win::create_in_temp_folder(
        prefix, suffix,
        [](const fs::path& candidate) -> unsigned long {
            HANDLE handle = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
            // Returned, not thrown: ERROR_FILE_EXISTS tells the generator to try another name, any
            // other code ends its loop.
            if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
            ::CloseHandle(handle);
            return ERROR_SUCCESS;
        },
        "Не удалось создать временный файл в");
}

}  // namespace lumvale
