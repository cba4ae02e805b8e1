// The publisher's half of the release signatures: Ed25519 key sets and
// signature files, made with the same digest scheme the updater verifies.
// Used by lumvale-release and by the tests; the updater itself never signs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "release/key_chain.h"
#include "release/key_set.h"

namespace lumvale::signing {

// An Ed25519 private key.
class SigningKey {
public:
    // A new random key.
    static SigningKey generate();
    // PKCS#8 PEM text (unencrypted). Throws Error.
    static SigningKey from_pem(std::string_view pem);
    static SigningKey load(const std::filesystem::path& pem_file);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    std::string to_pem() const;
    std::string public_key() const;  // raw 32 bytes
    // Pure Ed25519 signature (64 bytes) over `message`.
    std::string sign(std::string_view message) const;

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Signature over the signed digest of `file` under `context`.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file, std::string_view context,
                      std::string_view domain_tag = build::DOMAIN_TAG);

// Writes `file` + ".sig" (atomically) and answers its path.
std::filesystem::path write_signature_file(const SigningKey& key, const std::filesystem::path& file,
                                           std::string_view context, std::string_view domain_tag = build::DOMAIN_TAG);

// A key statement made by `key`: a successor (`key` is the signer) or a
// revocation of `subject` (raw 32 bytes), signed under its own context.
KeyStatement sign_key_statement(const SigningKey& key, KeyStatement::Kind kind, const std::string& subject,
                                std::string_view domain_tag = build::DOMAIN_TAG);

// Writes a private key file readable by its owner only (mode 0600); refuses
// to overwrite an existing file. Throws Error.
void write_private_key_file(const SigningKey& key, const std::filesystem::path& path);

}  // namespace lumvale::signing
