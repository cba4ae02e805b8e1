/*
 * Decides whether a signature over a release digest is accepted, by the built-in release key or by
 * a key that signed statements lead to. Statement lines are parsed, checked against the two root
 * keys and reduced to a list of accepted keys, which one mutex-guarded state holds for the
 * process. A check tries the built-in key first, fills the state from the cache file, then tries
 * the accepted keys, and asks the server when those refuse or when the cache already held a chain.
 * Statements from cache and server pass the same check, so neither source is taken on its word.
 */
#include "release/key_chain.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/digest.h"
#include "platform/fs.h"
#include "release/http.h"
#include "release/signatures.h"
#include "settings/product.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

constexpr char SIGNATURE_REJECTED_TEXT[] = "guard: signature rejected";

// A wrong length gives an empty string, so callers tell a bad key by comparing the result's size
// with PUBLIC_KEY_SIZE.
std::string key_from_hex(std::string_view hex) {
    if (hex.size() != 2 * PUBLIC_KEY_SIZE) return {};
    return hex_decode(hex);
}

// Runs of spaces and tabs count as one separator: "revoke  ab\tcd" gives three fields. The views
// point into `line` and must not outlive its text.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        // Blanks at the end of the line leave an empty run here, which is no field.
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// The first word and the exact number of fields together choose the kind, so a line with a field
// too many or too few is refused whole.
std::optional<KeyStatement> parse_line(std::string_view line) {
    const auto fields = fields_of(line);
    if (fields.empty()) return std::nullopt;
    KeyStatement statement;
    std::string_view signature_hex;
    if (fields[0] == SUCCESSOR_WORD && fields.size() == 4) {
        statement.kind = KeyStatement::Kind::Successor;
        statement.signer = key_from_hex(fields[1]);
        statement.subject = key_from_hex(fields[2]);
        signature_hex = fields[3];
        // Checked in this branch only: a revocation names no signer and leaves the field empty.
        if (statement.signer.size() != PUBLIC_KEY_SIZE) return std::nullopt;
    } else if (fields[0] == REVOKE_WORD && fields.size() == 3) {
        statement.kind = KeyStatement::Kind::Revocation;
        statement.subject = key_from_hex(fields[1]);
        signature_hex = fields[2];
    } else {
        return std::nullopt;
    }
    // The signature's length is checked as text (128 digits for 64 bytes) before decoding, and its
    // size once more afterwards, in case the digits do not decode.
    if (statement.subject.size() != PUBLIC_KEY_SIZE || signature_hex.size() != 2 * SIGNATURE_SIZE) return std::nullopt;
    statement.signature = hex_decode(signature_hex);
    if (statement.signature.size() != SIGNATURE_SIZE) return std::nullopt;
    return statement;
}

// The signed text is rebuilt from the parsed fields, so the spacing of the line that arrived has
// no influence. Its SHA-256 goes into the signed digest with the context of the statement's kind.
// Any exception counts as "not signed", so one bad statement cannot stop the others from being
// examined.
bool signed_by(const KeyStatement& statement, const std::string& key, const std::string& domain_tag) {
    try {
        update_guard::verify_with_key(
            key,
            update_protocol::signed_digest(statement_context(statement),
                                           update_protocol::sha256_bytes(statement_text(statement)), domain_tag),
            statement.signature);
        return true;
    } catch (...) {
        return false;
    }
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// signed_by hashes exactly this text and statement_line writes it out. Changing a space or the
// order of fields here would invalidate every signature already made.
std::string statement_text(const KeyStatement& statement) {
    if (statement.kind == KeyStatement::Kind::Revocation)
        return std::string(REVOKE_WORD) + " " + hex_encode(statement.subject);
    return std::string(SUCCESSOR_WORD) + " " + hex_encode(statement.signer) + " " + hex_encode(statement.subject);
}

const char* statement_context(const KeyStatement& statement) {
    return statement.kind == KeyStatement::Kind::Revocation ? REVOCATION_CONTEXT : SUCCESSOR_CONTEXT;
}

std::string statement_line(const KeyStatement& statement) {
    return statement_text(statement) + " " + hex_encode(statement.signature);
}

std::vector<KeyStatement> parse_key_statements(std::string_view text) {
    std::vector<KeyStatement> statements;
    std::size_t at = 0;
    // The limit counts distinct statements that parsed; comments, bad lines and repeats do not use
    // it up.
    while (at < text.size() && statements.size() < KEY_STATEMENT_LIMIT) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its line end; `at` then moves past the text and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Drops the carriage return of a CRLF file, which would otherwise stick to the last field
        // and spoil its length.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        const auto statement = parse_line(line);
        if (statement && std::find(statements.begin(), statements.end(), *statement) == statements.end())
            statements.push_back(*statement);
    }
    return statements;
}

// Works in two passes: revocations are collected first, so that their place in the list does not
// matter, and only then are the successors followed from the roots.
TrustedKeys trust_keys(const std::vector<KeyStatement>& statements, const KeyRoots& roots) {
    TrustedKeys trusted;
    std::vector<std::string> revoked;
    // Without a backup key no revocation can be checked, so none counts.
    if (!roots.backup_key.empty()) {
        for (const KeyStatement& statement : statements) {
            if (statement.kind != KeyStatement::Kind::Revocation ||
                !signed_by(statement, roots.backup_key, roots.domain_tag))
                continue;
            trusted.verified.push_back(statement);
            if (!contains(revoked, statement.subject)) revoked.push_back(statement.subject);
        }
    }
    // Keys reached so far; a revoked key is no link of any chain.
    std::vector<std::string> reached;
    // A revoked release key is left out as a starting point, and the chain can then begin at the
    // backup key alone.
    for (const std::string& root : {roots.release_key, roots.backup_key})
        if (!root.empty() && !contains(revoked, root) && !contains(reached, root)) reached.push_back(root);
    std::vector<bool> used(statements.size(), false);
    // Repeats until a pass reaches no new key, so statements may stand in any order. With root A
    // and the list "B to C", "A to B", the first pass skips B to C and reaches B, and the second
    // reaches C. Each further pass needs a new key, so the loop ends even when statements form a
    // circle.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            const KeyStatement& statement = statements[i];
            // The signature is checked last, after the cheaper tests. A statement whose signer is
            // not reached yet stays unused and gets another chance in the next pass.
            if (used[i] || statement.kind != KeyStatement::Kind::Successor || !contains(reached, statement.signer) ||
                contains(revoked, statement.subject) || !update_guard::usable_key(statement.subject) ||
                !signed_by(statement, statement.signer, roots.domain_tag))
                continue;
            used[i] = true;
            trusted.verified.push_back(statement);
            // Two signers may name the same successor: both statements are kept as verified, but
            // the key is listed once.
            if (!contains(reached, statement.subject)) {
                reached.push_back(statement.subject);
                grew = true;
            }
        }
    }
    // The backup key signs statements only, never a release.
    for (const std::string& key : reached)
        if (key != roots.backup_key) trusted.signing_keys.push_back(key);
    return trusted;
}

std::string keys_url(const std::string& base_url) {
    std::string url = base_url;
    if (url.empty() || url.back() != '/') url += '/';
    return url + KEYS_FILE_NAME;
}

namespace {

// What this process knows: the source, the statements verified so far, the
// keys they make trusted, and whether the source was asked already.
struct ChainState {
    std::mutex mutex;
    KeySource source;
    // Set once the cache file was tried, readable or not.
    bool loaded = false;
    bool fetched = false;
    // True when the cache file itself yielded verified statements; _verify_digest then asks the
    // server before it accepts anything.
    bool cached_chain = false;
    std::vector<KeyStatement> statements;
    std::vector<std::string> signing_keys;
};

ChainState& chain_state() {
    static ChainState state;
    return state;
}

KeyRoots build_roots() {
    KeyRoots roots;
    roots.release_key = update_guard::release_key();
    const std::string backup = key_from_hex(build::BACKUP_KEY_HEX);
    // A backup key that is no usable key (or the release key itself) takes
    // part in nothing: the release key alone is trusted then.
    if (backup.size() == PUBLIC_KEY_SIZE && backup != roots.release_key && update_guard::usable_key(backup))
        roots.backup_key = backup;
    return roots;
}

std::string statements_text(const std::vector<KeyStatement>& statements) {
    std::string text;
    for (const KeyStatement& statement : statements) text += statement_line(statement) + "\n";
    return text;
}

// The buffer is one byte longer than the limit, so a file of 65,536 bytes passes while a longer
// one fills the extra byte and is refused without being read whole.
std::optional<std::string> read_small_file(const fs::path& path) {
    try {
        PinnedFile file(path);
        std::string text(KEYS_FILE_LIMIT + 1, '\0');
        text.resize(file.read_at(0, text.data(), text.size()));
        if (text.size() > KEYS_FILE_LIMIT) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

// Adds `more` to what is known and keeps what chains back; answers whether
// that changed what counts. Revocations stay once verified, whatever a later
// file leaves out.
bool learn(ChainState& state, const std::vector<KeyStatement>& more) {
    std::vector<KeyStatement> all = state.statements;
    for (const KeyStatement& statement : more)
        if (std::find(all.begin(), all.end(), statement) == all.end()) all.push_back(statement);
    // Known statements stand first in `all`, so the cut falls on the newcomers.
    if (all.size() > KEY_STATEMENT_LIMIT) all.resize(KEY_STATEMENT_LIMIT);
    // The whole set is judged afresh, so that a new revocation also drops successors accepted
    // earlier.
    TrustedKeys trusted = trust_keys(all, build_roots());
    // A revocation may take out as many statements as it adds.
    bool changed = trusted.verified.size() != state.statements.size();
    // Equal counts prove nothing: if one known successor gives way to the revocation of its key,
    // there is one statement before and one after, and only this search sees the difference.
    for (const KeyStatement& statement : trusted.verified)
        changed =
            changed || std::find(state.statements.begin(), state.statements.end(), statement) == state.statements.end();
    state.statements = std::move(trusted.verified);
    state.signing_keys = std::move(trusted.signing_keys);
    return changed;
}

void load_cache(ChainState& state) {
    if (state.loaded) return;
    state.loaded = true;
    // The starting point when there is no cache file or it cannot be read; learn replaces the list
    // otherwise.
    state.signing_keys = {update_guard::release_key()};
    if (!state.source.cache_file) return;
    const auto text = read_small_file(*state.source.cache_file);
    if (!text) return;
    learn(state, parse_key_statements(*text));
    state.cached_chain = !state.statements.empty();
}

void save_cache(const ChainState& state) noexcept {
    if (!state.source.cache_file) return;
    try {
        std::error_code ignored;
        fs::create_directories(state.source.cache_file->parent_path(), ignored);
        write_file_atomically(*state.source.cache_file, statements_text(state.statements));
    } catch (...) {
        // Only a later run's shortcut is at stake.
    }
}

// One request per process; whatever fails leaves the keys as they were.
void fetch_statements(ChainState& state, const std::atomic<bool>* cancel) {
    if (state.fetched || state.source.keys_url.empty()) return;
    // Set before the request, so that a failed one also counts as asked and later checks do not
    // wait for the server again.
    state.fetched = true;
    std::string text;
    try {
        const Deadline deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(2 * REQUEST_TIMEOUT));
        text = request_bytes(state.source.keys_url, REQUEST_TIMEOUT, cancel, Patience::Brief, deadline);
    } catch (const UpdateCancelled&) {
        // The player's cancellation stays one; a later call may ask again.
        state.fetched = false;
        throw;
    } catch (...) {
        return;
    }
    if (text.size() > KEYS_FILE_LIMIT) return;
    // The cache is written only when the verified set changed, and holds nothing that trust_keys
    // turned down.
    if (learn(state, parse_key_statements(text))) save_cache(state);
}

// An IntegrityError means "not this key" and moves on to the next; any other exception leaves the
// function. An empty list accepts nothing.
bool accepted_by(const std::vector<std::string>& keys, std::string_view digest, std::string_view signature) {
    for (const std::string& key : keys) {
        try {
            update_guard::verify_with_key(key, digest, signature);
            return true;
        } catch (const IntegrityError&) {
        }
    }
    return false;
}

}  // namespace

// Clearing `loaded` and `fetched` makes the next check read the new cache file and allows one more
// request. The key list stays empty until load_cache fills it again.
void set_key_source(KeySource source) {
    ChainState& state = chain_state();
    std::lock_guard lock(state.mutex);
    state.source = std::move(source);
    state.loaded = false;
    state.fetched = false;
    state.cached_chain = false;
    state.statements.clear();
    state.signing_keys.clear();
}

namespace update_protocol {

void _verify_digest(std::string_view digest, std::string_view signature, const std::atomic<bool>* cancel) {
    // The built-in key's own verdict first: its messages (malformed input,
    // a key set that failed its check, "signature rejected") are the ones
    // a caller sees when no other key takes it.
    std::string refusal;
    try {
        // Success here does not end the check: the release key may have been revoked, so the keys
        // in the state still decide.
        update_guard::verify(digest, signature);
    } catch (const IntegrityError& error) {
        refusal = error.what();
    }
    // No key can accept input of the wrong size, so neither the cache nor the server is troubled
    // for it.
    if (signature.size() != SIGNATURE_SIZE || digest.size() != DIGEST_SIZE) throw SignatureError(refusal);
    try {
        ChainState& state = chain_state();
        // Held during the request as well: a second thread waits for the first one's answer
        // instead of asking the server itself.
        std::lock_guard lock(state.mutex);
        load_cache(state);
        // A known chain is asked after once per process, so that a
        // revocation reaches a run that would verify without it.
        if (state.cached_chain) fetch_statements(state, cancel);
        if (accepted_by(state.signing_keys, digest, signature)) return;
        // Returns at once when the server was asked already; the second try then gives the same
        // answer as the first.
        fetch_statements(state, cancel);
        if (accepted_by(state.signing_keys, digest, signature)) return;
    } catch (const IntegrityError& error) {
        throw SignatureError(error.what());
    }
    // `refusal` is empty when the built-in key took the signature but is no longer among the
    // accepted keys, so the text has to be supplied here.
    throw SignatureError(refusal.empty() ? SIGNATURE_REJECTED_TEXT : refusal);
}

// The context is part of the digest being checked, so a caller must pass the one the content was
// signed under.
void verify_release_signature(std::string_view context, std::string_view content_digest, std::string_view signature,
                              const std::atomic<bool>* cancel) {
    _verify_digest(signed_digest(context, content_digest), signature, cancel);
}

}  // namespace update_protocol
}  // namespace lumvale
