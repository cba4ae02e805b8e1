/*
 * Computes digests through OpenSSL's EVP interface and turns them into text. A Sha256 object owns
 * one EVP context: blocks go in through update, and bytes or hex finishes it, after which it takes
 * no more data. file_sha256 streams a file through such an object, so memory use stays at one
 * block whatever the file's size. A failure reported by OpenSSL or by the file stream ends in
 * Error.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/error.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

EVP_MD_CTX* md(void* context) { return static_cast<EVP_MD_CTX*>(context); }

[[noreturn]] void fail_digest() { throw Error("Не удалось вычислить SHA-256"); }

// Reads in 1 MiB blocks; errno, not a system error code: the streams report
// through the C runtime.
constexpr std::size_t READ_BLOCK = 1 << 20;

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(md(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null, which covers a failed allocation.
        EVP_MD_CTX_free(md(context_));
        fail_digest();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(md(context_)); }

void Sha256::update(std::string_view block) {
    if (!block.empty() && EVP_DigestUpdate(md(context_), block.data(), block.size()) != 1) fail_digest();
}

std::string Sha256::bytes() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md(context_), digest, &length) != 1) fail_digest();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256::hex() { return hex_encode(bytes()); }

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index before the table. Byte 0xE9
        // becomes 233: 233 >> 4 is 14, 'e', and 233 & 15 is 9, '9'.
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string file_sha256(const fs::path& path) {
    auto read_error = [&](int error) {
        return Error("Не удалось прочитать " + path_to_utf8(path) + ": " +
                     std::generic_category().message(error ? error : EIO));
    };
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw read_error(errno);
    Sha256 digest;
    std::string buffer(READ_BLOCK, '\0');
    for (;;) {
        errno = 0;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        // A short last read sets eof and fail together, so its bytes are hashed first and eof is
        // tested before failure.
        if (in.eof()) break;
        if (!in) throw read_error(errno);
    }
    return digest.bytes();
}

std::string file_sha256_hex(const fs::path& path) { return hex_encode(file_sha256(path)); }

std::string sha1_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw Error("Не удалось вычислить SHA-1");
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace lumvale
