/*
 * Verifies Ed25519 signatures with the built-in release key and fetches texts that must carry one.
 * What gets signed is a digest over a domain tag, a context and the content's own digest, so a
 * signature counts only for the purpose it was made for. The key is tested once, at first use, and
 * that outcome is shared by all threads for the rest of the run; a failed test makes every later
 * verification throw. Downloaded text is verified first and only then decoded and parsed.
 */
#include "release/signatures.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "release/key_chain.h"
#include "release/versions.h"

namespace lumvale {
namespace {

constexpr char MALFORMED_SIGNATURE[] = "guard: malformed signature";
constexpr char MALFORMED_DIGEST[] = "guard: malformed digest";
constexpr char SIGNATURE_REJECTED[] = "guard: signature rejected";
constexpr char BAD_SIGNATURE_SIZE[] = "Некорректный размер подписи";
constexpr char KEY_CHECK_FAILED[] = "Встроенный ключ проверки подписей повреждён";

// Encodings of the Ed25519 points of small order (compared without the sign
// bit). A release key among them would accept forged signatures.
constexpr std::array<std::array<unsigned char, 32>, 7> SMALL_ORDER_POINTS = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Reads 32 bytes without asking for the size, so callers check the length first. The differences
// of all bytes are gathered by OR and are zero only for a full match; clearing the top bit of the
// last byte lets one table entry stand for both signs.
bool is_small_order(std::string_view key) {
    for (const auto& point : SMALL_ORDER_POINTS) {
        unsigned char difference = 0;
        for (std::size_t i = 0; i < 31; ++i) difference |= static_cast<unsigned char>(key[i]) ^ point[i];
        difference |= (static_cast<unsigned char>(key[31]) & 0x7f) ^ point[31];
        if (difference == 0) return true;
    }
    return false;
}

// These deleters let unique_ptr release the OpenSSL objects on every way out, early returns
// included.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// True when the signature verifies; false for every other outcome.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so OpenSSL wants no digest type here and takes the message in
    // a single call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL answers 1 for a good signature and zero or a negative number otherwise, so the
    // comparison with 1 matters: read as a plain truth value, an error of -1 would count as
    // verified.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Holds the outcome of the key test: either `key` is filled or `failure` says why not.
struct ResolvedKey {
    std::string key;
    std::optional<std::string> failure;
};

const ResolvedKey& resolved_release_key() {
    static std::once_flag once;
    static ResolvedKey resolved;
    // Failures are stored, not thrown, because call_once runs its function again after one that
    // threw. This way both outcomes are final, and threads arriving meanwhile wait for the first
    // to finish.
    std::call_once(once, [] {
        try {
            resolved.key = update_guard::check_key_set(build::RELEASE_KEY_HEX, build::SELFTEST_MESSAGE,
                                                       build::SELFTEST_SIGNATURE_HEX);
        } catch (const IntegrityError& error) {
            resolved.failure = error.what();
        } catch (...) {
            resolved.failure = KEY_CHECK_FAILED;
        }
    });
    return resolved;
}

[[noreturn]] void utf8_failure(const std::string& what, std::size_t at) {
    throw Error("Некорректный текст UTF-8 в " + what + ": недопустимый байт в позиции " + std::to_string(at));
}

}  // namespace

// Two digits make a byte, in either case: "0aFf" gives 0x0a and 0xff. An odd length or a foreign
// character gives an empty string, as empty input does, so callers tell failure by checking the
// size of the result.
std::string hex_decode(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return {};
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

namespace update_guard {

std::string check_key_set(std::string_view key_hex, std::string_view selftest_message,
                          std::string_view selftest_signature_hex) {
    const std::string key = hex_decode(key_hex);
    const std::string signature = hex_decode(selftest_signature_hex);
    // The order counts: the small-order test reads 32 bytes and relies on the size test before it.
    // The sample signature covers the SHA-256 of the message, so a damaged key, message or
    // signature all end in the same error.
    if (key.size() != PUBLIC_KEY_SIZE || signature.size() != SIGNATURE_SIZE || is_small_order(key) ||
        !ed25519_verify(key, update_protocol::sha256_bytes(selftest_message), signature)) {
        throw IntegrityError(KEY_CHECK_FAILED);
    }
    return key;
}

// A check of form alone, for a key that comes without a sample signature. It answers false where
// `check_key_set` would throw.
bool usable_key(std::string_view public_key) {
    if (public_key.size() != PUBLIC_KEY_SIZE || is_small_order(public_key)) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
    return key != nullptr;
}

// The first call runs the key test, later ones reuse its result. After a failure every call throws
// a new exception with the stored text, so no caller ever gets an empty key.
const std::string& release_key() {
    const ResolvedKey& resolved = resolved_release_key();
    if (resolved.failure) throw IntegrityError(*resolved.failure);
    return resolved.key;
}

// The sizes get messages of their own; whatever fails after them, a key OpenSSL cannot load
// included, reads as a rejected signature. Small-order keys are not looked for here, so the key
// should have passed `check_key_set` or `usable_key`.
void verify_with_key(std::string_view public_key, std::string_view digest, std::string_view signature) {
    if (signature.size() != SIGNATURE_SIZE) throw IntegrityError(MALFORMED_SIGNATURE);
    if (digest.size() != DIGEST_SIZE) throw IntegrityError(MALFORMED_DIGEST);
    if (!ed25519_verify(public_key, digest, signature)) throw IntegrityError(SIGNATURE_REJECTED);
}

void verify(std::string_view digest, std::string_view signature) {
    // Repeats the size tests of `verify_with_key` because `release_key()` is evaluated before that
    // call: malformed input is reported as such even when the built-in key is broken.
    if (signature.size() != SIGNATURE_SIZE) throw IntegrityError(MALFORMED_SIGNATURE);
    if (digest.size() != DIGEST_SIZE) throw IntegrityError(MALFORMED_DIGEST);
    verify_with_key(release_key(), digest, signature);
}

// Goes the same way as a real verification, cached key included, and turns any exception into
// false.
bool selftest() {
    try {
        verify(update_protocol::sha256_bytes(build::SELFTEST_MESSAGE), hex_decode(build::SELFTEST_SIGNATURE_HEX));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace update_guard

namespace update_protocol {

// Frees what OpenSSL keeps for the calling thread, so it belongs at the end of that thread's work
// with it.
void end_thread_crypto() noexcept { OPENSSL_thread_stop(); }

// Answers the 32 raw bytes, not hexadecimal text; `verify` expects its digest in this form.
std::string sha256_bytes(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Error("Не удалось вычислить SHA-256");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string signed_digest(std::string_view context, std::string_view content_digest, std::string_view domain_tag) {
    std::string message;
    // The two extra bytes are for the separators. The message is tag|context|digest, and the
    // signer must build it byte for byte the same, or no signature will verify.
    message.reserve(domain_tag.size() + context.size() + content_digest.size() + 2);
    message.append(domain_tag);
    message.push_back('|');
    message.append(context);
    message.push_back('|');
    message.append(content_digest);
    return sha256_bytes(message);
}

std::string fetch_signature(const std::string& url, double timeout, const std::atomic<bool>* cancel, Patience patience,
                            Deadline deadline) {
    std::string signature = request_bytes(url + SIGNATURE_SUFFIX, timeout, cancel, patience, deadline);
    // An error page served in place of the signature is caught here by its length.
    // `is_server_failure` counts a SignatureError against the server, so another one can be tried.
    if (signature.size() != SIGNATURE_SIZE) throw SignatureError(BAD_SIGNATURE_SIZE);
    return signature;
}

std::string decode_utf8(std::string_view bytes, const std::string& what) {
    std::size_t start = 0;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
    const std::string_view body = bytes.substr(start);
    // The byte order mark is skipped, but positions are counted from the start of the input: a bad
    // byte at 2 after the mark is reported as 5. The returned text is without the mark.
    if (std::size_t bad = find_invalid_utf8(body); bad != std::string_view::npos) utf8_failure(what, start + bad);
    return std::string(body);
}

// The digest is taken over the bytes as received, before a byte order mark is dropped, since those
// are the bytes that were signed. Decoding comes after verification, so unverified text never
// reaches a caller.
std::string request_signed_text(const std::string& url, const std::string& context, double timeout,
                                const std::atomic<bool>* cancel, Patience patience, Deadline deadline) {
    const std::string bytes = request_bytes(url, timeout, cancel, patience, deadline);
    const std::string signature = fetch_signature(url, timeout, cancel, patience, deadline);
    verify_release_signature(context, sha256_bytes(bytes), signature, cancel);
    return decode_utf8(bytes, url);
}

std::vector<std::string> fetch_versions(const std::string& url, double timeout, const std::atomic<bool>* cancel,
                                        Patience patience, Deadline deadline) {
    // The fixed context keeps a signature made for another kind of file from passing off that file
    // as the versions list.
    return parse_versions(request_signed_text(url, VERSIONS_CONTEXT, timeout, cancel, patience, deadline));
}

std::vector<std::string> fetch_versions() { return fetch_versions(default_versions_url()); }

bool selftest() { return update_guard::selftest(); }

}  // namespace update_protocol
}  // namespace lumvale
