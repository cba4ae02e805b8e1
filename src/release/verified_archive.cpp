/*
 * Checks a release archive's signature and unpacks it, both through one open file. The constructor
 * hashes and verifies, so a VerifiedArchive exists only after its signature has passed, and
 * extract relies on that without checking again. The free safe_extract lets callers use one call
 * whether or not they hold such an object.
 */
#include "release/verified_archive.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/error.h"
#include "release/http.h"
#include "release/key_chain.h"
#include "release/signatures.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// Reads chunk by chunk until a read returns 0 bytes; an empty file therefore gives the SHA-256 of
// no data. The result is 32 raw bytes, not hexadecimal.
std::string sha256_held(PinnedFile& file) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("Не удалось вычислить SHA-256");
    std::vector<char> chunk(DOWNLOAD_CHUNK_SIZE);
    // By offset from the first byte, whatever was read through the handle before.
    for (std::uint64_t offset = 0;;) {
        const std::size_t got = file.read_at(offset, chunk.data(), chunk.size());
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) != 1) throw Error("Не удалось вычислить SHA-256");
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw Error("Не удалось вычислить SHA-256");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

VerifiedArchive::VerifiedArchive(const fs::path& archive, std::string_view context, std::string_view signature)
    : file_(archive) {
    // A throw here destroys `file_` again, so a rejected archive leaves neither an object nor an
    // open handle.
    update_protocol::verify_release_signature(context, sha256_held(file_), signature);
}

void VerifiedArchive::extract(const fs::path& destination, const ExtractProgress& progress,
                              const std::atomic<bool>* cancel, const ExtractPlan& plan) {
    safe_extract(file_, destination, progress, cancel, plan);
}

void safe_extract(std::optional<VerifiedArchive>& held, const fs::path& archive, const fs::path& destination,
                  const ExtractProgress& progress, const std::atomic<bool>* cancel, const ExtractPlan& plan) {
    // When an archive is held, the `archive` path is not consulted at all.
    if (held) held->extract(destination, progress, cancel, plan);
    else safe_extract(archive, destination, progress, cancel, plan);
}

}  // namespace lumvale
