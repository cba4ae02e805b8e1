// Unique files in the user's temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace lumvale {

// Create a new, empty file named `prefix` + random characters + `suffix` in
// the user's temporary folder, failing rather than opening a file that
// already exists. Returns its absolute path. Throws Error on failure.
std::filesystem::path create_temp_file(std::string_view prefix, std::string_view suffix);

// A new file, named as create_temp_file names one, that holds `content` and
// is then kept open for reading until the object goes, when it is removed:
// for a file another program (an elevated one, say) reads by its path while
// the user's own account could change it. On Windows the holding handle
// shares reading only, so others may read the file but nobody may write,
// rename or delete it; elsewhere the file is the user's own (mode 0600). The
// file held must be the one written and read back as `content` through the
// holding handle: a file changed or swapped before it was held is refused.
// Throws Error on failure, with the file removed while it is still the one
// written. `before_hold` runs between the writing and the holding, where
// tests stand in for the user.
class HeldTempFile {
public:
    HeldTempFile(std::string_view prefix, std::string_view suffix, std::string_view content,
                 const std::function<void(const std::filesystem::path&)>& before_hold = {});
    ~HeldTempFile();
    HeldTempFile(const HeldTempFile&) = delete;
    HeldTempFile& operator=(const HeldTempFile&) = delete;

    // On Windows the file's final path (links and junctions resolved), which
    // keeps naming it while it is held.
    const std::filesystem::path& path() const { return path_; }

    // Ends the hold: others may now write, rename or delete the file too (a
    // reader that wants it to itself can open it). It still goes with the
    // object, if its name still names it.
    void let_go() noexcept;

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
    std::uint64_t volume_ = 0, index_ = 0;  // the file's identity, to remove it by
};

}  // namespace lumvale
