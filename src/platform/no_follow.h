// Folders and files created below a trusted folder without following a
// symbolic link (on Windows: any reparse point, junctions included) on the
// way: what lands is exactly at the path that was asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/error.h"

namespace lumvale {

// An existing part of the path is a link or reparse point.
class LinkInPath : public Error {
public:
    using Error::Error;
};

// Creates base/parts[0]/.../parts[n-1] folder by folder; existing real
// folders are no error. `base` itself is trusted (links there are
// followed). Throws LinkInPath, or Error with the system's message.
void create_folders_no_follow(const std::filesystem::path& base, const std::vector<std::filesystem::path>& parts);

// A file at base/parts..., created or emptied, its missing folders created
// on the way, under the same rules. Only a regular file is ever opened.
class NoFollowFile {
public:
    NoFollowFile(const std::filesystem::path& base, const std::vector<std::filesystem::path>& parts);
    ~NoFollowFile();
    NoFollowFile(const NoFollowFile&) = delete;
    NoFollowFile& operator=(const NoFollowFile&) = delete;

    void write(const void* data, std::size_t size);
    void close();  // reports a failed final write
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

}  // namespace lumvale
