// file_sha256 of one file. Prints "<seconds> <hex digest>".
#include <chrono>
#include <cstdio>

#include "platform/digest.h"
#include "platform/platform.h"
#include "release/signatures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    // Only the path conversion and the hashing are timed; the hex form is made after the clock has
    // been read.
    const auto start = std::chrono::steady_clock::now();
    std::string digest;
    try {
        digest = lumvale::file_sha256(lumvale::path_from_utf8(argv[1]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sha256 failed: %s\n", error.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The digest comes back as raw bytes, which may include zeros, so it is turned into hex before
    // it is printed with %s.
    std::printf("%.3f %s\n", seconds, lumvale::hex_encode(digest).c_str());
    return 0;
}
