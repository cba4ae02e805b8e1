// Extracts arbitrary bytes as a ZIP archive into a temporary folder and
// aborts if anything appears outside the destination or as a link.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "release/extract.h"

namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path base;     // holds the archive and the outer folder
    fs::path outer;    // holds only the destination
    fs::path dest;
    fs::path archive;
};

const Place& place() {
    static const Place p = [] {
        std::string pattern = (fs::temp_directory_path() / "lumvale-extract-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) abort();
        Place made;
        made.base = fs::canonical(pattern);
        made.outer = made.base / "outer";
        made.dest = made.outer / "dest";
        made.archive = made.base / "in.zip";
        return made;
    }();
    return p;
}

[[noreturn]] void escaped(const fs::path& path) {
    std::fprintf(stderr, "entry outside the destination or a link: %s\n", path.c_str());
    abort();
}

}  // namespace

// An LZMA member's header names its dictionary size, up to 4 GiB, and the
// decoder reserves that much address space at once without touching it.
// Let such a reservation pass; the resident-memory limit still applies.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    bool given = false;
    for (char* arg : args) given = given || std::string(arg).rfind("-malloc_limit_mb=", 0) == 0;
    if (!given) {
        static char limit[] = "-malloc_limit_mb=4200";
        args.push_back(limit);
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& p = place();
    {
        std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        lumvale::safe_extract(p.archive, p.dest);
    } catch (const lumvale::Error&) {
        // Rejected archives are expected; only what lands matters.
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(p.base, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path == p.archive || path == p.outer || path == p.dest) continue;
        const fs::path relative = path.lexically_relative(p.dest);
        if (relative.empty() || *relative.begin() == "..") escaped(path);
        if (fs::is_symlink(it->symlink_status())) escaped(path);
    }
    fs::remove_all(p.dest, error);
    return 0;
}
