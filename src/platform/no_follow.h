// Folders and files created below a trusted folder without following a
// symbolic link (on Windows: any reparse point, junctions included) on the
// way: what lands is exactly at the path that was asked for. And a folder
// held open while entries are removed from it, under the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// A folder opened as itself, through no link in any part of its path, and
// held for as long as the object lives. Everything it removes is named
// relative to the open folder, never by a path that may lead elsewhere by
// then; on Windows nobody can rename or delete the folder meanwhile (it is
// held without delete sharing).
class HeldFolder {
public:
    // `path` is made absolute first. Throws LinkInPath when the folder or
    // one above it is a link (on Windows any reparse point, or an opened
    // folder whose final path is not `path`), Error with the system's
    // message otherwise (missing, not a folder, no access).
    explicit HeldFolder(const std::filesystem::path& path);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The names of its entries, read from the open folder. Throws Error.
    std::vector<std::filesystem::path> names() const;
    // The content of its entry `name` (a single name, no path), opened
    // relative to the open folder as itself, never blocking; nullopt when
    // there is no entry of that name. Throws Error when the entry is no
    // regular file (a link, a FIFO, a folder), holds more than `limit` bytes
    // or cannot be read.
    std::optional<std::string> read_file(const std::filesystem::path& name, std::size_t limit) const;
    // Removes its entry `name` (a single name, no path) as remove_tree does:
    // a link or reparse point itself, a real folder with its content. True
    // when nothing of that name is left.
    bool remove(const std::filesystem::path& name) noexcept;
    // Renames its entry `name`, a regular file (never a link or folder),
    // to `new_name` in `destination` in one step, replacing a file there;
    // both named relative to their open folders. Throws LinkInPath when the
    // entry is a link, Error otherwise.
    void move_over(const std::filesystem::path& name, const HeldFolder& destination,
                   const std::filesystem::path& new_name) const;
    // Removes the folder itself when it is empty: on Windows through its own
    // handle, elsewhere its name in the open folder above, and only while
    // that name is still this folder. Nothing is held afterwards. True when
    // the folder went.
    bool remove_self() noexcept;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    std::intptr_t parent_ = -1;  // the open folder above (not on Windows)
};

// From now on (an elevated twin) replace_file, and every rename and delete
// of the uninstall's and restore's steps, go through rename_no_follow and
// remove_no_follow: nothing is changed through a link anywhere on a path.
void change_without_links(bool on = true);
bool changing_without_links();

// Renames the regular file `from` over `to` in one step, each named relative
// to its folder, held after a walk that meets no link (HeldFolder). Throws
// LinkInPath, or Error with the system's message.
void rename_no_follow(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the entry at `path` (a link as itself, never what it names; a
// folder with its content) relative to its folder, held the same way; a
// missing entry is no error. Throws LinkInPath, or Error.
void remove_no_follow(const std::filesystem::path& path);

}  // namespace lumvale
