// Bytes on the wire for a release archive whose connection drops twice:
// download_file against the loopback server, whose first two answers are
// reset part-way (at a third and at two thirds of the file). Prints
// "<archive bytes> <bytes the server sent> <ratio>" and fails when the file
// or its digest came out wrong.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/tempdir.h"
#include "release/http.h"
#include "release/signatures.h"
#include "support/http_server.h"

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const std::uint64_t size = mib * 1048576;
    const auto folder = lumvale::create_temp_dir("lumvale_resume_bench_");
    const auto archive = folder / "patch.zip";
    {
        std::ofstream out(archive, std::ios::binary);
        std::vector<char> block(1048576);
        std::uint32_t seed = 99;
        for (std::uint64_t written = 0; written < size; written += block.size()) {
            for (char& c : block) {
                seed = seed * 1664525u + 1013904223u;
                c = static_cast<char>(seed >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    lumvale::test::HttpServer server;
    lumvale::test::HttpResponse answer;
    answer.file = archive;
    answer.etag = "\"bench\"";
    answer.ranges = true;
    lumvale::test::HttpResponse dropped = answer;
    dropped.reset_after = size / 3;  // counted in each answer's part
    server.on("/patch.zip", std::vector<lumvale::test::HttpResponse>{dropped, dropped, answer});

    int status = 0;
    try {
        std::string digest;
        lumvale::download_file(server.url("/patch.zip"), folder / "out.zip", {}, lumvale::DOWNLOAD_TIMEOUT, nullptr,
                               &digest);
        if (digest != lumvale::file_sha256(archive) || lumvale::file_sha256(folder / "out.zip") != digest) {
            std::fprintf(stderr, "resume bench: the file came out different\n");
            status = 1;
        }
        const std::uint64_t sent = server.bytes_sent();
        std::printf("%llu %llu %.4f %zu\n", static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(sent), static_cast<double>(sent) / static_cast<double>(size),
                    server.requests().size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "resume bench: %s\n", error.what());
        status = 1;
    }
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
