// download_file of one URL to one file. Prints "<seconds> <peak RSS KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "release/http.h"

// Exits with 2 on a wrong argument count and 1 on a failed download, so a printed line of figures
// means the file arrived.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
        return 2;
    }
    std::uint64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The progress callback just counts, so the measured time includes reporting but no
        // display work.
        lumvale::download_file(argv[1], lumvale::path_from_utf8(argv[2]),
                               [&](std::uint64_t, std::uint64_t) { ++calls; });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "download failed: %s\n", error.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    // ru_maxrss is the high-water mark of the whole process, start-up included, and is in KiB on
    // Linux.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    // Goes to stderr, so that stdout keeps only the two figures.
    std::fprintf(stderr, "%llu progress calls\n", static_cast<unsigned long long>(calls));
    return 0;
}
