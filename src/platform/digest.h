// Digests, through OpenSSL: SHA-256 of blocks and of files, SHA-1 of text.
// Every failure, OpenSSL's included, throws Error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumvale {

// SHA-256 fed block by block; bytes() or hex() ends it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view block);
    std::string bytes();  // the 32 raw bytes
    std::string hex();    // 64 lower-case hexadecimal digits

private:
    void* context_;
};

// Lower-case hexadecimal digits of raw bytes.
std::string hex_encode(std::string_view bytes);

// SHA-256 of a file's bytes: raw, and as hexadecimal digits. A file that
// cannot be read throws "Не удалось прочитать <path>: <reason>".
std::string file_sha256(const std::filesystem::path& path);
std::string file_sha256_hex(const std::filesystem::path& path);

// SHA-1 of the bytes, as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);

}  // namespace lumvale
