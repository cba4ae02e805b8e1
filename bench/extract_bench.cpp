// safe_extract of one archive. Prints "<seconds> <peak resident KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "release/extract.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DEST\n", argv[0]);
        return 2;
    }
    // The timed span covers path conversion and the whole extraction, but not the argument check.
    const auto start = std::chrono::steady_clock::now();
    try {
        lumvale::safe_extract(lumvale::path_from_utf8(argv[1]), lumvale::path_from_utf8(argv[2]));
    } catch (const std::exception& error) {
        // A failed run prints no figures on stdout and returns 1, so a partial extraction is not
        // mistaken for a timing.
        std::fprintf(stderr, "extract failed: %s\n", error.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Peak memory covers the process since its start.
    std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}
