// Keys that replace the release key. The build carries the release key and a
// backup key; the release server's "keys" file (beside "versions") holds
// statements, one a line, each with its own signature:
//
//   successor <signer key> <successor key> <signature>
//       the signer names the key that takes over from it; signed by the
//       signer under SUCCESSOR_CONTEXT
//   revoke <key> <signature>
//       the key is never accepted again; signed by the backup key under
//       REVOCATION_CONTEXT
//
// Keys are 64 hexadecimal digits (raw Ed25519), signatures 128. The signed
// text is the line without its last field, with lower-case digits and one
// space between fields; its SHA-256 goes into the signed digest like a
// file's. Empty lines and lines beginning with "#" are skipped, as is any
// line that does not parse.
//
// A key is trusted when a chain of successor statements, each signed by a
// trusted key, reaches it from the release key or the backup key, and no
// revocation names it; the release key's signatures are accepted from any
// trusted key but the backup key. A statement that does not chain back
// changes nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/key_set.h"

namespace lumvale {

inline constexpr char KEYS_FILE_NAME[] = "keys";
// Beside the settings file: the statements this user's runs verified.
inline constexpr char KEY_CACHE_NAME[] = "lumvale_release_keys.txt";
inline constexpr char SUCCESSOR_CONTEXT[] = "key-successor";
inline constexpr char REVOCATION_CONTEXT[] = "key-revocation";
inline constexpr char SUCCESSOR_WORD[] = "successor";
inline constexpr char REVOKE_WORD[] = "revoke";
// A statements file is a few lines; more is no file of ours.
inline constexpr std::size_t KEYS_FILE_LIMIT = 64 * 1024;
inline constexpr std::size_t KEY_STATEMENT_LIMIT = 256;

struct KeyStatement {
    enum class Kind { Successor, Revocation };
    Kind kind = Kind::Successor;
    std::string signer;     // raw 32 bytes; for a revocation, empty (the backup key)
    std::string subject;    // raw 32 bytes: the successor, or the revoked key
    std::string signature;  // raw 64 bytes

    bool operator==(const KeyStatement&) const = default;
};

// The text a statement's signature covers, and its context.
std::string statement_text(const KeyStatement& statement);
const char* statement_context(const KeyStatement& statement);
// The whole line (text, a space, the signature in hex), without a line end.
std::string statement_line(const KeyStatement& statement);

// Every line that parses, in order, duplicates once; at most
// KEY_STATEMENT_LIMIT.
std::vector<KeyStatement> parse_key_statements(std::string_view text);

// The keys a chain reaches from the roots (see above), and the statements
// that took part (successors that chained, revocations by the backup key).
struct KeyRoots {
    std::string release_key;  // raw
    std::string backup_key;   // raw; empty: no backup key
    std::string domain_tag = build::DOMAIN_TAG;
};
struct TrustedKeys {
    std::vector<std::string> signing_keys;  // raw; accepted for releases
    std::vector<KeyStatement> verified;     // the statements that counted
};
TrustedKeys trust_keys(const std::vector<KeyStatement>& statements, const KeyRoots& roots);

// Where a run takes statements from: the "keys" URL on the release server,
// and the cache of statements verified earlier (none for an elevated run,
// which trusts only what it verified itself).
struct KeySource {
    std::string keys_url;  // empty: statements are never fetched
    std::optional<std::filesystem::path> cache_file;
};
// The statements URL below a base URL ("…/builds/" + "keys").
std::string keys_url(const std::string& base_url);
// Sets the source for this process and forgets what was learnt from the
// last one. Before any call, statements are neither fetched nor cached.
void set_key_source(KeySource source);

namespace update_protocol {

// The one check of a release signature, for every signed thing the program
// takes (versions list, archives, and whatever else is signed): `signature`
// (64 raw bytes) over the signed digest of `content_digest` under `context`,
// by the release key or a key that chains back to it. When the keys known
// so far reject it, the statements are fetched once per process from the
// key source and the signature tried again. Throws SignatureError with the
// built-in key's message ("guard: signature rejected", …) when no trusted
// key made it; statements that fail to arrive change nothing.
void verify_release_signature(std::string_view context, std::string_view content_digest, std::string_view signature,
                              const std::atomic<bool>* cancel = nullptr);

}  // namespace update_protocol
}  // namespace lumvale
