// Extracts arbitrary bytes as a ZIP archive into a temporary folder and
// aborts if anything appears outside the destination, as a link, or
// through a link. The last input byte plants links in the destination
// before the run (none when its low three bits are 0): they must neither
// be written through nor let anything land outside.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "release/extract.h"

namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path base;   // holds the archive, the outer folder and the link targets
    fs::path outer;  // holds only the destination
    fs::path dest;
    fs::path archive;
    fs::path elsewhere;  // a folder outside, named by links; stays empty
    fs::path victim;     // a file outside, named by a link; keeps its content
};

const char VICTIM_TEXT[] = "keep";

const Place& place() {
    static const Place p = [] {
        std::string pattern = (fs::temp_directory_path() / "lumvale-extract-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) abort();
        Place made;
        made.base = fs::canonical(pattern);
        made.outer = made.base / "outer";
        made.dest = made.outer / "dest";
        made.archive = made.base / "in.zip";
        made.elsewhere = made.base / "elsewhere";
        made.victim = made.base / "victim.txt";
        fs::create_directories(made.elsewhere);
        std::ofstream(made.victim, std::ios::binary) << VICTIM_TEXT;
        return made;
    }();
    return p;
}

[[noreturn]] void escaped(const fs::path& path, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    abort();
}

// Links planted in the destination, by the bits of `layout`.
std::set<fs::path> plant_links(const Place& p, unsigned layout) {
    std::set<fs::path> links;
    fs::create_directories(p.dest);
    auto link = [&](const fs::path& target, const fs::path& name, bool folder) {
        if (folder) fs::create_directory_symlink(target, p.dest / name);
        else fs::create_symlink(target, p.dest / name);
        links.insert(p.dest / name);
    };
    if (layout & 1) {
        // Named like the destination itself, so that "../dest/x" passes the name test.
        link(p.elsewhere, "dest", true);
        link("..", "up", true);
    }
    if (layout & 2) {
        link(p.victim, "f", false);
        link(p.elsewhere / "created", "new", false);
    }
    if (layout & 4) {
        fs::create_directories(p.dest / "sub");
        link("sub", "in", true);
    }
    return links;
}

void check_tree(const Place& p, const std::set<fs::path>& links) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(p.base, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path == p.archive || path == p.outer || path == p.dest || path == p.elsewhere || path == p.victim) continue;
        if (links.count(path)) {
            if (!fs::is_symlink(it->symlink_status())) escaped(path, "a planted link was replaced");
            continue;
        }
        const fs::path relative = path.lexically_relative(p.dest);
        if (relative.empty() || *relative.begin() == "..") escaped(path, "entry outside the destination");
        if (fs::is_symlink(it->symlink_status())) escaped(path, "link in the destination");
    }
    if (error) escaped(p.base, "cannot walk the folder");
    std::ifstream victim(p.victim, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
    if (text != VICTIM_TEXT) escaped(p.victim, "a file outside was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& p = place();
    {
        std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::set<fs::path> links = plant_links(p, size > 0 ? data[size - 1] & 7u : 0u);
    try {
        lumvale::safe_extract(p.archive, p.dest);
    } catch (const lumvale::Error&) {
        // Rejected archives are expected; only what lands matters.
    }
    check_tree(p, links);
    std::error_code error;
    fs::remove_all(p.dest, error);
    return 0;
}
