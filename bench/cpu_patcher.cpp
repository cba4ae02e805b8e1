// A stand-in patcher for the whole-update bench that costs CPU time as the
// real one does: it reads both inputs and hashes them PASSES times before it
// writes the same output as the tests' stand-in (source bytes, then the
// description's), so the bench's two runs still leave the same game folder.
//
//   cpu_patcher --data-path SRC --patcher-file DESC [--skip-timecheck] --output OUT
//
// PASSES comes from LUMVALE_BENCH_PATCHER_PASSES (default 16: about 2 s of CPU
// time for a 120 MiB data file and its 30 MiB description on one core here).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

bool read_all(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Chained SHA-256 over `data`, `passes` times; the digest is kept so that
// no pass can be dropped.
unsigned char hash_passes(const std::string& data, int passes) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    for (int i = 0; i < passes && context; ++i) {
        if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(context.get(), digest, sizeof digest) != 1 ||
            EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
            return 0;
    }
    return digest[0];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool skip = args.size() == 7;
    if ((args.size() != 6 && !skip) || args[0] != "--data-path" || args[2] != "--patcher-file" ||
        (skip && args[4] != "--skip-timecheck") || args[skip ? 5 : 4] != "--output") {
        std::cerr << "usage: cpu_patcher --data-path SRC --patcher-file DESC [--skip-timecheck] --output OUT\n";
        return 2;
    }
    int passes = 16;
    if (const char* value = std::getenv("LUMVALE_BENCH_PATCHER_PASSES")) passes = std::max(0, std::atoi(value));

    std::string data, patch;
    if (!read_all(args[1], data) || !read_all(args[3], patch)) {
        std::cerr << "cpu_patcher: cannot read input\n";
        return 3;
    }
    volatile unsigned char sink = hash_passes(data, passes) ^ hash_passes(patch, passes);
    (void)sink;
    std::ofstream out(args[skip ? 6 : 5], std::ios::binary | std::ios::trunc);
    out << data << patch;
    out.close();
    if (!out) {
        std::cerr << "cpu_patcher: cannot write output\n";
        return 4;
    }
    return 0;
}
