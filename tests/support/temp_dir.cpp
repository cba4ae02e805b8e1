#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/tempdir.h"

namespace fs = std::filesystem;

namespace lumvale::test {

TempDir::TempDir(std::string_view prefix) : path(fs::canonical(create_temp_dir(prefix))) {}

TempDir::~TempDir() {
    // A destructor must not throw, so both calls report into an error code that nobody reads.
    std::error_code ignored;
    // A test may leave the folder read-only; its owner can still empty it.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

std::string read_file(const fs::path& path) {
    // Opening at the end makes tellg() the file size: a 10-byte file gets a 10-byte string, filled
    // after seeking back to 0.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string content(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return content;
}

std::string read_file_or_empty(const fs::path& path) {
    // In blocks: the field suites read whole data files after every step,
    // and a character at a time is slow under the sanitizers.
    std::ifstream in(path, std::ios::binary);
    std::string content;
    char block[64 * 1024];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        content.append(block, static_cast<std::size_t>(in.gcount()));
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    // A bare file name has no parent path, hence no folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace lumvale::test
