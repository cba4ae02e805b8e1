// Keys that take over from the built-in release key: which statements chain
// back to it, and the signed fetches against a real server on 127.0.0.1
// that learn them from its "keys" file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "release/kept_download.h"
#include "release/key_chain.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "settings/product.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;
using Kind = KeyStatement::Kind;

// The path starts at the source tree, so the test does not depend on the directory it runs in.
signing::SigningKey fixture_key(const char* name) {
    return signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures" / name);
}

// The keys of every case: the build's two, two successors, a stranger.
struct Keys {
    // The fetch tests pass no roots, yet expect this key's signatures to be accepted and the
    // backup key's revocations to count. The build under test must therefore carry the public
    // halves of these two fixtures.
    signing::SigningKey release = fixture_key("dev-release-key.pem");
    signing::SigningKey backup = fixture_key("dev-backup-key.pem");
    // Generated keys differ from run to run, so no test may rely on their bytes or on how they
    // sort.
    signing::SigningKey first = signing::SigningKey::generate();
    signing::SigningKey second = signing::SigningKey::generate();
    signing::SigningKey stranger = signing::SigningKey::generate();

    // A statement as the publisher's tool makes it, or under another context.
    KeyStatement statement(Kind kind, const signing::SigningKey& by, const std::string& signer,
                           const std::string& subject, const char* context = nullptr) const {
        // A revocation's text names only the revoked key, so the signer argument is dropped for
        // that kind. Kind, signer and subject must be set before the next step, because the signed
        // text is built from them.
        KeyStatement s{kind, kind == Kind::Successor ? signer : std::string(), subject, {}};
        // The signature covers the context together with the hash of the statement's text. Passing
        // another context gives a signature that is genuine but made for another purpose, which
        // the cases below expect to be refused.
        s.signature = by.sign(update_protocol::signed_digest(context ? context : statement_context(s),
                                                             update_protocol::sha256_bytes(statement_text(s))));
        return s;
    }
    // Here the signer named in the statement is the key that signs it. To name one key and sign
    // with another, a test has to call statement() directly.
    KeyStatement successor(const signing::SigningKey& by, const signing::SigningKey& next) const {
        return signing::sign_key_statement(by, Kind::Successor, next.public_key());
    }
    KeyStatement revocation(const signing::SigningKey& by, const signing::SigningKey& revoked) const {
        return signing::sign_key_statement(by, Kind::Revocation, revoked.public_key());
    }
    KeyRoots roots() const { return KeyRoots{release.public_key(), backup.public_key()}; }
};

// The keys are made on first use and then shared by all tests in the process, so references and
// pointers into them stay valid throughout.
const Keys& keys() {
    static const Keys k;
    return k;
}

// The comment line and the CR LF endings are deliberate: the fetch tests read their keys through
// this text, so the parser has to cope with both.
std::string keys_text(const std::vector<KeyStatement>& statements) {
    std::string text = "# release keys\r\n";
    for (const auto& s : statements) text += statement_line(s) + "\r\n";
    return text;
}

TEST(KeyChain, TrustedKeysFollowOnlyChainsFromTheBuiltInKeys) {
    const Keys& k = keys();
    const std::string R = k.release.public_key(), A = k.first.public_key(), B = k.second.public_key();
    const std::string small_order(32, '\0');
    struct Case {
        const char* name;
        std::vector<KeyStatement> statements;
        // The release keys that may sign afterwards, in no particular order. The backup key is
        // never among them, even when a statement names it as a successor.
        std::vector<std::string> trusted;
    };
    // "two steps" lists the second step first, so the result may not depend on the order of
    // statements. Revoking A also drops B when A was the only way to it, but B returns once the
    // backup key names it directly. The backup key can name successors and revoke; a revocation
    // signed by the release key has no effect.
    const std::vector<Case> cases = {
        {"no statements", {}, {R}},
        {"two steps", {k.successor(k.first, k.second), k.successor(k.release, k.first)}, {R, A, B}},
        {"successor signed by a stranger", {k.statement(Kind::Successor, k.stranger, R, A)}, {R}},
        {"a stranger's own successor", {k.successor(k.stranger, k.first)}, {R}},
        {"the chain's second step by a stranger",
         {k.successor(k.release, k.first), k.statement(Kind::Successor, k.stranger, A, B)},
         {R, A}},
        {"revoked key ends its chain",
         {k.successor(k.release, k.first), k.successor(k.first, k.second), k.revocation(k.backup, k.first)},
         {R}},
        {"revoked key's successor reached by another chain",
         {k.successor(k.release, k.first), k.successor(k.first, k.second), k.revocation(k.backup, k.first),
          k.successor(k.backup, k.second)},
         {R, B}},
        {"revocation of the built-in key, a successor named by the backup key",
         {k.revocation(k.backup, k.release), k.successor(k.backup, k.first), k.successor(k.release, k.second)},
         {A}},
        {"revocation signed by a stranger",
         {k.successor(k.release, k.first), k.revocation(k.stranger, k.first)},
         {R, A}},
        {"revocation signed by the release key", {k.revocation(k.release, k.release)}, {R}},
        {"successor signed under the revocation context",
         {k.statement(Kind::Successor, k.release, R, A, REVOCATION_CONTEXT)},
         {R}},
        {"successor signed under the versions list's context",
         {k.statement(Kind::Successor, k.release, R, A, VERSIONS_CONTEXT)},
         {R}},
        {"successor signed under an archive's context",
         {k.statement(Kind::Successor, k.release, R, A, "1.0/patch.zip")},
         {R}},
        {"revocation signed under the successor context",
         {k.successor(k.release, k.first), k.statement(Kind::Revocation, k.backup, {}, A, SUCCESSOR_CONTEXT)},
         {R, A}},
        {"a successor of small order", {k.statement(Kind::Successor, k.release, R, small_order)}, {R}},
        {"the backup key signs no release", {k.successor(k.release, k.backup)}, {R}},
    };
    for (const Case& c : cases) {
        auto got = trust_keys(c.statements, k.roots()).signing_keys;
        auto want = c.trusted;
        // Both lists are sorted because only the set of trusted keys matters, and generated keys
        // have no fixed order.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(KeyChain, StatementsParseFromTheirLinesAndNothingElse) {
    const Keys& k = keys();
    const KeyStatement successor = k.successor(k.release, k.first);
    const KeyStatement revocation = k.revocation(k.backup, k.first);
    std::string line = statement_line(successor);
    std::string upper = line;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // toupper also changed the keyword. Putting back its 9 letters leaves a line whose only
    // difference is upper-case hex.
    upper.replace(0, 9, "successor");
    // "successor " is 10 characters, so substr(10, 64) is the first key alone, giving a line with
    // its other fields missing. After it come a bare "revoke", an unknown keyword and a line two
    // characters short. The repeated and upper-case lines add no further statement, and the last
    // line counts although no line end follows it.
    const std::string text = "# comment\n\n" + line + "\r\n" + line + "\n" + upper + "\n" + "successor " +
                             line.substr(10, 64) + "\n" + "revoke\n" + "replace " + line.substr(10) + "\n" +
                             line.substr(0, line.size() - 2) + "\n" + statement_line(revocation);
    EXPECT_EQ(parse_key_statements(text), (std::vector<KeyStatement>{successor, revocation}));
    // The text that gets signed holds the keyword and the keys in hex, without the signature.
    EXPECT_EQ(statement_text(successor),
              "successor " + hex_encode(k.release.public_key()) + " " + hex_encode(k.first.public_key()));
    EXPECT_EQ(statement_text(revocation), "revoke " + hex_encode(k.first.public_key()));
}

// The signed fetches with the server's "keys" file as the source.
class KeyChainFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        // The directory is served before use_source, which builds the keys address from the
        // running server's URL.
        server_.serve_directory(dir_ / "site");
        use_source(true);
    }
    // The key source outlives the fixture, so it is cleared here; otherwise a later test would
    // inherit the address of a server that is gone.
    void TearDown() override { set_key_source({}); }

    // A fresh process as far as the keys go: with or without the cache (an
    // elevated run has none).
    void use_source(bool with_cache) {
        set_key_source(
            KeySource{keys_url(server_.url("/")), with_cache ? std::optional<fs::path>(cache_) : std::nullopt});
    }
    void serve_keys(const std::vector<KeyStatement>& statements) {
        test::write_file(dir_ / "site" / KEYS_FILE_NAME, keys_text(statements));
    }
    void publish(const std::string& path, const std::string& content, const signing::SigningKey& by,
                 const std::string& context) {
        const auto file = dir_ / "site" / path;
        // The file has to be on disk before it is signed, since the signature is made from the
        // file at this path.
        test::write_file(file, content);
        signing::write_signature_file(by, file, context);
    }
    // List and archive are signed by the same key, each under its own context. Calling this again
    // replaces both files and their signatures, which is how a test changes the signer halfway.
    void publish_release(const signing::SigningKey& by) {
        publish("versions", "1.0\n1.1\n", by, VERSIONS_CONTEXT);
        publish("1.1/patch.zip", test::pattern_bytes(4096), by, "1.1/patch.zip");
    }
    // Only a SignatureError becomes text to compare. Any other exception, such as a failed
    // transfer, escapes and fails the test instead of passing for a rejection.
    std::string check_list() {
        try {
            update_protocol::fetch_versions(server_.url("/versions"));
            return "ok";
        } catch (const SignatureError& error) {
            return error.what();
        }
    }
    // The staging folder is kept between calls within a test, so a later call may find what an
    // earlier one left there.
    std::string check_archive() {
        try {
            update_protocol::download_kept(server_.url("/1.1/patch.zip"), dir_ / "staging", "1.1/patch.zip");
            return "ok";
        } catch (const SignatureError& error) {
            return error.what();
        }
    }
    std::size_t keys_requests() const { return server_.count("/keys"); }

    const Keys& k_ = keys();
    test::TempDir dir_;
    // Initialised from dir_, which must therefore stay declared above it.
    fs::path cache_ = dir_ / "home" / KEY_CACHE_NAME;
    test::HttpServer server_;
};

TEST_F(KeyChainFetchTest, ListAndArchiveSignedByTheSecondSuccessorInstall) {
    serve_keys({k_.successor(k_.release, k_.first), k_.successor(k_.first, k_.second)});
    publish_release(k_.second);
    EXPECT_EQ(check_list(), "ok");
    EXPECT_EQ(check_archive(), "ok");
    // Neither file verifies under the built-in key alone. The list's check fetches the statements,
    // and the archive's check uses what was learned then.
    EXPECT_EQ(keys_requests(), 1u);  // once per process
    EXPECT_TRUE(fs::exists(cache_));

    // The next run knows the chain from its cache, with the file gone.
    fs::remove(dir_ / "site" / KEYS_FILE_NAME);
    // Without this reset the chain would still be in memory and the cache would not be tested.
    use_source(true);
    EXPECT_EQ(check_list(), "ok");
    // ... and the built-in key still signs.
    publish_release(k_.release);
    EXPECT_EQ(check_list(), "ok");
    EXPECT_TRUE(update_protocol::selftest());
}

TEST_F(KeyChainFetchTest, StatementsThatDoNotChainBackChangeNothing) {
    struct Case {
        const char* name;
        std::vector<KeyStatement> statements;
        // The key that signs the release in this case, which no valid chain reaches or which was
        // revoked.
        const signing::SigningKey* signer;
    };
    const std::vector<Case> cases = {
        {"successor signed by a stranger",
         {k_.statement(Kind::Successor, k_.stranger, k_.release.public_key(), k_.first.public_key())},
         &k_.first},
        {"revoked key with a valid chain",
         {k_.successor(k_.release, k_.first), k_.revocation(k_.backup, k_.first)},
         &k_.first},
        {"a revoked key's successor",
         {k_.successor(k_.release, k_.first), k_.successor(k_.first, k_.second), k_.revocation(k_.backup, k_.first)},
         &k_.second},
        {"statement under the versions list's context",
         {k_.statement(Kind::Successor, k_.release, k_.release.public_key(), k_.first.public_key(), VERSIONS_CONTEXT)},
         &k_.first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before the source is set again, because cached statements would carry over: the
        // first key's revocation in one case would otherwise still hold in the next and hide what
        // that case tests.
        fs::remove(cache_);
        use_source(true);
        serve_keys(c.statements);
        publish_release(*c.signer);
        EXPECT_EQ(check_list(), "guard: signature rejected");
        EXPECT_EQ(check_archive(), "guard: signature rejected");
        // A rejected archive must not stay behind, where a later run could pick it up.
        EXPECT_FALSE(fs::exists(dir_ / "staging" / KEPT_ARCHIVE_NAME));
        // The built-in key signs as before.
        publish_release(k_.release);
        EXPECT_EQ(check_list(), "ok");
        EXPECT_EQ(check_archive(), "ok");
    }
}

TEST_F(KeyChainFetchTest, RevocationByAStrangerIsIgnored) {
    serve_keys({k_.successor(k_.release, k_.first), k_.revocation(k_.stranger, k_.first)});
    // Only the valid successor statement counts, so the first key signs although a revocation
    // naming it is in the same file.
    publish_release(k_.first);
    EXPECT_EQ(check_list(), "ok");
    EXPECT_EQ(check_archive(), "ok");
}

TEST_F(KeyChainFetchTest, ARevokedBuiltInKeyIsNeverAcceptedButTheSelfTestStillTestsIt) {
    // The backup key does both jobs: it ends the built-in key and starts a new chain that does not
    // pass through it.
    serve_keys({k_.revocation(k_.backup, k_.release), k_.successor(k_.backup, k_.first)});
    publish_release(k_.first);
    EXPECT_EQ(check_list(), "ok");
    // Cached: a later run asks the server again, and even with the server
    // silent the revoked key signs nothing.
    server_.on("/keys", test::text_response("", 503));
    use_source(true);
    publish_release(k_.release);
    EXPECT_EQ(check_list(), "guard: signature rejected");
    EXPECT_EQ(check_archive(), "guard: signature rejected");
    EXPECT_TRUE(update_protocol::selftest());
    // A file that leaves the revocation out brings the key back for nobody.
    server_.clear_routes();
    serve_keys({k_.successor(k_.backup, k_.first)});
    use_source(true);
    // The release is still the one signed by the built-in key. Its revocation is now known only
    // from the cache, and a newer file that lacks it must not undo it.
    EXPECT_EQ(check_list(), "guard: signature rejected");
}

TEST_F(KeyChainFetchTest, ARevokedSuccessorStaysRevokedWhenTheServerIsGone) {
    serve_keys({k_.successor(k_.release, k_.first)});
    publish_release(k_.first);
    EXPECT_EQ(check_list(), "ok");
    // The next run learns the revocation (it knows a chain, so it asks) ...
    serve_keys({k_.successor(k_.release, k_.first), k_.revocation(k_.backup, k_.first)});
    use_source(true);
    // Nothing was published again in between: the same list under the same signature passed a
    // moment ago, and only the new statement turns it away.
    EXPECT_EQ(check_list(), "guard: signature rejected");
    // ... and the one after keeps it with no server to ask.
    fs::remove(dir_ / "site" / KEYS_FILE_NAME);
    use_source(true);
    EXPECT_EQ(check_list(), "guard: signature rejected");
}

TEST_F(KeyChainFetchTest, AServerWithoutTheFileWorksAsBefore) {
    publish_release(k_.release);
    EXPECT_EQ(check_list(), "ok");
    EXPECT_EQ(check_archive(), "ok");
    EXPECT_EQ(keys_requests(), 0u);  // asked only when a signature fails

    publish_release(k_.stranger);
    EXPECT_EQ(check_list(), "guard: signature rejected");
    EXPECT_EQ(check_archive(), "guard: signature rejected");
    // Two rejections cost one request, so a missing file is also remembered for the rest of the
    // run.
    EXPECT_EQ(keys_requests(), 1u);
    // With nothing learned, no cache is written.
    EXPECT_FALSE(fs::exists(cache_));

    // Malformed signatures keep their own message.
    server_.on("/versions.sig", test::text_response(std::string(64, 'x') + "x"));
    try {
        update_protocol::fetch_versions(server_.url("/versions"));
        ADD_FAILURE() << "no error";
    } catch (const SignatureError& error) {
        EXPECT_STREQ(error.what(), "Некорректный размер подписи");
    }
}

TEST_F(KeyChainFetchTest, ACancelledFetchStaysACancellationAndIsAskedAgain) {
    serve_keys({k_.successor(k_.release, k_.first)});
    publish_release(k_.first);
    // Digest and signature are read from the published files so that verify_release_signature can
    // be called directly, with a cancel flag.
    const std::string digest = update_protocol::sha256_bytes(test::read_file(dir_ / "site" / "versions"));
    const std::string signature = test::read_file(dir_ / "site" / "versions.sig");
    std::atomic<bool> cancel{true};
    // The first key is not built in, so checking its signature needs the keys file, and the flag
    // already set stops that fetch. The result must be UpdateCancelled, since a SignatureError
    // would call a good release rejected.
    EXPECT_THROW(update_protocol::verify_release_signature(VERSIONS_CONTEXT, digest, signature, &cancel),
                 UpdateCancelled);
    cancel = false;
    // There is no use_source in between: a cancelled fetch must not use up the one request per
    // run, or this second check would fail.
    EXPECT_NO_THROW(update_protocol::verify_release_signature(VERSIONS_CONTEXT, digest, signature, &cancel));
}

TEST_F(KeyChainFetchTest, AnElevatedRunTrustsOnlyWhatItVerifiedItself) {
    // A cache it may not trust holds a chain to a key nobody published.
    test::write_file(cache_, keys_text({k_.successor(k_.release, k_.stranger)}));
    use_source(false);
    publish_release(k_.stranger);
    EXPECT_EQ(check_list(), "guard: signature rejected");

    // What it fetched and verified serves it, and it writes no cache.
    const std::string planted = test::read_file(cache_);
    serve_keys({k_.successor(k_.release, k_.first), k_.successor(k_.first, k_.second)});
    // The rejection above has already used this run's request for the keys, so a new run is needed
    // to see the file just served.
    use_source(false);
    publish_release(k_.second);
    EXPECT_EQ(check_list(), "ok");
    EXPECT_EQ(check_archive(), "ok");
    // Unchanged bytes show that the fetched chain was not written over the planted cache.
    EXPECT_EQ(test::read_file(cache_), planted);
}

}  // namespace
}  // namespace lumvale
