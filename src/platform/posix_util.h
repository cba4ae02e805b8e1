// Helpers shared by the POSIX implementation files of the platform layer
// (the *_posix.cpp files). Nothing outside src/platform uses them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

namespace lumvale::posix {

// Throws Error: `what`, the path and the system's text for errno.
[[noreturn]] inline void fail_errno(const std::string& what, const std::filesystem::path& path) {
    throw Error(system_error_text(what, path, errno));
}

// Writes all of `data` to `fd` (again after an interruption); throws Error
// naming `path`. In fs_posix.cpp.
void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path);

// Copies the open file `in` (from its current position to its end) into the
// new file `out` (`temp` in errors): flushed, with the source's permission
// bits and times. In fs_posix.cpp.
void copy_fd_into(int in, int out, const std::filesystem::path& source, const std::filesystem::path& temp,
                  const CopyHooks& hooks);
// copy_file_atomically from a file open for reading at `in` (read from its
// current position to its end; `in` stays open). `source` names it in
// errors. In fs_posix.cpp.
void copy_from_fd(int in, const std::filesystem::path& source, const std::filesystem::path& target,
                  const CopyHooks& hooks);

// Empties the open folder `folder`, every entry named relative to it and no
// link followed. In no_follow_posix.cpp.
void remove_folder_content(int folder);

}  // namespace lumvale::posix
