// root_is_translated of one game folder, cache cold. Prints
// "<seconds> <peak resident KiB> <answer>" (answer: 1, 0 or -).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "patching/layout.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GAME_DIR\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::optional<bool> answer = lumvale::root_is_translated(lumvale::path_from_utf8(argv[1]));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld %s\n", seconds, usage.ru_maxrss, !answer ? "-" : *answer ? "1" : "0");
    return 0;
}
