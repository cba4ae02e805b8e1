// Release signatures. Two layers:
// - update_guard holds the build's Ed25519 release key and verifies a
//   signature over a 32-byte digest; it also runs the self-test.
// - update_protocol fetches signature files, binds each file's SHA-256 to its
//   role (context) in a signed digest, and offers the signed fetches.
// Byte strings are std::string holding raw bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/error.h"
#include "release/http.h"
#include "release/key_set.h"

namespace lumvale {

inline constexpr char SIGNATURE_SUFFIX[] = ".sig";
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::size_t DIGEST_SIZE = 32;
inline constexpr std::size_t PUBLIC_KEY_SIZE = 32;
inline constexpr char VERSIONS_CONTEXT[] = "versions";

// Raised by update_guard.
class IntegrityError : public Error {
public:
    using Error::Error;
};

// Raised by update_protocol.
class SignatureError : public Error {
public:
    using Error::Error;
};

// Bytes of lower- or upper-case hexadecimal (hex_encode, platform/digest.h,
// is the way there): empty on malformed input of a non-empty text; check the
// size.
std::string hex_decode(std::string_view hex);

namespace update_guard {

// Checks a key set as a build carries it (64 hex digits of key, the
// self-test message, 128 hex digits of its signature) and answers the raw
// 32-byte key. The key must be a valid Ed25519 point of full order and the
// self-test signature must verify under it. Throws IntegrityError.
std::string check_key_set(std::string_view key_hex, std::string_view selftest_message,
                          std::string_view selftest_signature_hex);

// The build's release key, checked on first use (once per process,
// thread-safe). Throws IntegrityError when the check failed.
const std::string& release_key();

// Pure Ed25519 (RFC 8032) of `signature` over the 32 `digest` bytes under
// the release key. Throws IntegrityError: "guard: malformed signature",
// "guard: malformed digest", "guard: signature rejected".
void verify(std::string_view digest, std::string_view signature);

// True when `public_key` is 32 bytes that make an Ed25519 key of full order
// (a key of small order would accept forged signatures).
bool usable_key(std::string_view public_key);

// The same under an explicit raw 32-byte public key.
void verify_with_key(std::string_view public_key, std::string_view digest, std::string_view signature);

// The build's self-test signature over SHA-256 of the self-test message.
// Never throws, sends nothing, writes nothing.
bool selftest();

}  // namespace update_guard

namespace update_protocol {

std::string sha256_bytes(std::string_view bytes);

// Frees what the crypto library keeps for the calling thread. A worker calls
// it before it reports that it has finished, so a process that ends right
// after leaves nothing of that thread behind.
void end_thread_crypto() noexcept;

// SHA-256(domain tag | context | content digest).
std::string signed_digest(std::string_view context, std::string_view content_digest,
                          std::string_view domain_tag = build::DOMAIN_TAG);

// verify_release_signature (release/key_chain.h) of a signed digest
// already made: the release key or a key chained to it, IntegrityError
// turned into SignatureError.
void _verify_digest(std::string_view signed_digest, std::string_view signature,
                    const std::atomic<bool>* cancel = nullptr);

// The 64 bytes at url + ".sig". Throws SignatureError "Некорректный размер
// подписи" for any other size, and the transfer's errors.
std::string fetch_signature(const std::string& url, double timeout = DOWNLOAD_TIMEOUT,
                            const std::atomic<bool>* cancel = nullptr, Patience patience = Patience::Full,
                            Deadline deadline = NO_DEADLINE);

// Strict UTF-8; one leading byte-order mark removed. Throws Error naming
// `what` and the offending position.
std::string decode_utf8(std::string_view bytes, const std::string& what);

// The verified document as text: bytes, then signature, verified over the
// bytes as received, then decoded strictly as UTF-8 (one BOM removed).
std::string request_signed_text(const std::string& url, const std::string& context, double timeout = REQUEST_TIMEOUT,
                                const std::atomic<bool>* cancel = nullptr, Patience patience = Patience::Full,
                                Deadline deadline = NO_DEADLINE);

// The verified, parsed versions list (oldest first); list and signature
// both by `deadline`.
std::vector<std::string> fetch_versions(const std::string& url, double timeout = REQUEST_TIMEOUT,
                                        const std::atomic<bool>* cancel = nullptr, Patience patience = Patience::Full,
                                        Deadline deadline = NO_DEADLINE);
std::vector<std::string> fetch_versions();

bool selftest();

}  // namespace update_protocol
}  // namespace lumvale
