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
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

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
    // Makes its entry `name` a folder; a real folder there is no error.
    // Throws LinkInPath when the entry is a link, Error otherwise.
    void make_folder(const std::filesystem::path& name) const;
    // Copies its entry `name`, a regular file opened as itself, over
    // `new_name` in `destination` as copy_file_atomically does: the
    // temporary sibling is made, flushed and renamed relative to the
    // destination's open folder, and `hooks` see it there. With `second_name`
    // the sibling is a hard link to the file where the system allows one
    // here (link_or_copy_atomically). Throws LinkInPath when the entry is a
    // link, Error otherwise.
    void copy_to(const std::filesystem::path& name, const HeldFolder& destination,
                 const std::filesystem::path& new_name, const CopyHooks& hooks, bool second_name) const;
    // write_file_atomically of its entry `name`, the temporary file made
    // and renamed relative to the open folder. Throws Error.
    void write_file(const std::filesystem::path& name, std::string_view content) const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    std::intptr_t parent_ = -1;  // the open folder above (not on Windows)
};

// From now on (an elevated twin) replace_file, copy_file_atomically,
// link_or_copy_atomically and write_file_atomically, and every rename,
// delete and new folder of the install's, uninstall's and restore's steps,
// go through the held folders below: nothing is read, written or changed
// through a link anywhere on a path.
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
// copy_file_atomically (link_or_copy_atomically with `second_name`) with the
// source and the target each named relative to its held folder. Throws
// LinkInPath, or Error.
void copy_no_follow(const std::filesystem::path& source, const std::filesystem::path& target, const CopyHooks& hooks,
                    bool second_name = false);
// write_file_atomically relative to the target's held folder.
void write_file_no_follow(const std::filesystem::path& target, std::string_view content);
// The folder `path` with its missing parents, each made in its held parent:
// the nearest existing one is held first, through no link on its path.
// Throws LinkInPath, or Error.
void make_folders_no_follow(const std::filesystem::path& path);

}  // namespace lumvale
