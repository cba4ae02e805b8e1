// The signature guard and the digest scheme, without a network.
#include "release/signatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "release/key_set.h"
#include "release/release_test_util.h"
#include "release/signing.h"

namespace lumvale {
namespace {

using test::MiB;

// Built from the LUMVALE_SOURCE_DIR macro, not from the working directory. The file holds a
// private key whose public half must equal the key compiled into this program.
const std::filesystem::path DEV_KEY_FILE =
    std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem";

// Runs call and returns the text of the exception it threw, so one EXPECT_EQ checks both type and
// message. E must be named by the caller, while F is deduced. An exception that is not an E passes
// through and fails the test as an unexpected one.
template <typename E, typename F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const E& error) {
        // The conversion to std::string copies the text while the exception object still exists; a
        // returned pointer would outlive it.
        return error.what();
    }
    // Reached when call returned without throwing. The text matches no expected message, so the
    // comparison fails and shows it.
    return "<no error of the expected type>";
}

// The result is the raw 32 bytes, not hex text, and covers the text alone, with no domain tag or
// context. The cases below rely on that length when they cut or extend a digest.
std::string digest_of(const std::string& text) { return update_protocol::sha256_bytes(text); }

TEST(SignaturesTest, ThisBuildPassesItsSelfTest) {
    EXPECT_TRUE(update_guard::selftest());
    EXPECT_TRUE(update_protocol::selftest());
    EXPECT_EQ(hex_encode(update_guard::release_key()), std::string(build::RELEASE_KEY_HEX));
}

// Eight threads enter the guard together, so set-up done on first use has to cope with concurrent
// callers. Each must get the ordinary rejection and then a passing self-test.
TEST(SignaturesTest, FirstUseFromManyThreadsAtOnce) {
    const auto key = signing::SigningKey::generate();
    const std::string digest = digest_of("racing");
    const std::string bad_signature = key.sign(digest);  // not the release key
    std::vector<std::thread> threads;
    // The threads only count, through atomics; the expectations run on the main thread once the
    // counts are final.
    std::atomic<int> rejected{0};
    std::atomic<int> passed{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // An exception that leaves a thread function ends the whole process, so the expected
            // one is caught inside the lambda.
            try {
                update_guard::verify(digest, bad_signature);
            } catch (const IntegrityError& error) {
                // The exact text matters: a guard that failed for another reason, such as
                // unfinished set-up, would leave the count below 8.
                if (std::string(error.what()) == "guard: signature rejected") ++rejected;
            }
            if (update_guard::selftest()) ++passed;
        });
    }
    // The lambdas hold references to locals of this test, so the threads must end before those go
    // out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(rejected.load(), 8);
    EXPECT_EQ(passed.load(), 8);
}

// The suites carry the development key set, whatever the build's.
TEST(SignaturesTest, DevelopmentKeyFixtureMatchesTheSuitesKeySet) {
    // If the fixture and the compiled key drift apart, the release tool tests fail as well, since
    // they sign with this file and let the updater check the result.
    const auto key = signing::SigningKey::load(DEV_KEY_FILE);
    EXPECT_EQ(key.public_key(), update_guard::release_key());
}

// A fresh key with verify_with_key keeps the rows independent of the build's key. Wrong lengths
// are "malformed" (63 or 65 bytes, or the 128 characters of the hex form), while 64 bytes that do
// not fit the digest are "rejected".
TEST(SignaturesTest, VerifyAnswersWithTheThreeGuardMessages) {
    const auto key = signing::SigningKey::generate();
    const std::string digest = digest_of("content");
    const std::string signature = key.sign(digest);
    std::string flipped = signature;
    // One changed bit leaves the length at 64, so the answer must be a rejection and not a
    // malformed signature.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);

    // Rows are filled by position, and all three members are strings, so a swapped digest and
    // signature would still compile.
    struct Case {
        std::string digest;
        std::string signature;
        std::string message;
    };
    const std::vector<Case> cases = {
        {digest, signature.substr(0, 63), "guard: malformed signature"},
        {digest, signature + "x", "guard: malformed signature"},
        {digest, hex_encode(signature), "guard: malformed signature"},
        {digest, "", "guard: malformed signature"},
        {digest.substr(0, 31), signature, "guard: malformed digest"},
        {digest + "x", signature, "guard: malformed digest"},
        {"", "", "guard: malformed signature"},  // the signature is checked first
        {digest, flipped, "guard: signature rejected"},
        {digest_of("other content"), signature, "guard: signature rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(
            message_of<IntegrityError>([&] { update_guard::verify_with_key(key.public_key(), c.digest, c.signature); }),
            c.message);
    }
    EXPECT_NO_THROW(update_guard::verify_with_key(key.public_key(), digest, signature));
    // A key other than the release key never passes the build's guard.
    EXPECT_EQ(message_of<IntegrityError>([&] { update_guard::verify(digest, signature); }),
              "guard: signature rejected");
}

// Callers of the protocol layer handle SignatureError, so the guard's exception must be converted
// there with its message unchanged.
TEST(SignaturesTest, ProtocolTurnsGuardErrorsIntoSignatureErrors) {
    const std::string digest = digest_of("x");
    bool caught = false;
    try {
        // Sixty-four bytes pass the length check, so this failure comes from the verification
        // itself; "short" below covers the length check.
        update_protocol::_verify_digest(digest, std::string(64, '\0'));
    } catch (const IntegrityError&) {
        // This handler stands first on purpose of order: were SignatureError derived from
        // IntegrityError, it would land here and fail the test too.
        ADD_FAILURE() << "IntegrityError escaped";
    } catch (const SignatureError& error) {
        // Without the flag, a call that throws nothing would skip both handlers and the test would
        // pass.
        caught = true;
        EXPECT_STREQ(error.what(), "guard: signature rejected");
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(message_of<SignatureError>([&] { update_protocol::_verify_digest(digest, "short"); }),
              "guard: malformed signature");
}

// Two well-known SHA-256 results fix the algorithm. The function returns raw bytes, hence
// hex_encode, which must produce lower case to match.
TEST(SignaturesTest, Sha256OfBytes) {
    EXPECT_EQ(hex_encode(update_protocol::sha256_bytes("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(update_protocol::sha256_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The hashed text is tag, context and raw content digest, joined by "|". For "1.2/patch.zip" that
// is 17 + 1 + 13 + 1 + 32 = 64 bytes. Changing this layout invalidates signatures already made.
TEST(SignaturesTest, SignedDigestLayout) {
    const std::string content_digest = digest_of("patch bytes");
    const std::string tag = build::DOMAIN_TAG;
    ASSERT_EQ(tag.size(), 17u);
    EXPECT_EQ(update_protocol::signed_digest("1.2/patch.zip", content_digest),
              update_protocol::sha256_bytes(tag + "|1.2/patch.zip|" + content_digest));
    // A third argument replaces the build's tag; the rest of the layout stays the same.
    EXPECT_EQ(update_protocol::signed_digest("versions", content_digest, "ABCDEFGHIJKLMNOPQ"),
              update_protocol::sha256_bytes("ABCDEFGHIJKLMNOPQ|versions|" + content_digest));
    EXPECT_EQ(update_protocol::signed_digest("", "").size(), 32u);
}

// Seven contexts give 49 pairs, of which the 7 equal ones must verify and the other 42 must throw.
// The content digest is the same throughout, so the context alone decides.
TEST(SignaturesTest, SignatureForOneContextNeverVerifiesUnderAnother) {
    const auto key = signing::SigningKey::generate();
    const std::string content_digest = digest_of("identical archive bytes");
    // Near misses: one character less, a trailing space, a longer version number and the empty
    // context. They would slip through if contexts were trimmed or compared by prefix.
    const std::vector<std::string> contexts = {
        "versions", "1.2/patch.zip", "1.3/patch.zip", "1.2/patch.zi", "1.2/patch.zip ", "1.20/patch.zip", ""};
    for (const auto& signed_under : contexts) {
        const std::string signature = key.sign(update_protocol::signed_digest(signed_under, content_digest));
        for (const auto& checked_under : contexts) {
            const std::string digest = update_protocol::signed_digest(checked_under, content_digest);
            if (checked_under == signed_under) {
                EXPECT_NO_THROW(update_guard::verify_with_key(key.public_key(), digest, signature));
            } else {
                EXPECT_THROW(update_guard::verify_with_key(key.public_key(), digest, signature), IntegrityError)
                    << signed_under << " checked as " << checked_under;
            }
        }
        // Nor under another domain tag.
        EXPECT_THROW(update_guard::verify_with_key(
                         key.public_key(),
                         update_protocol::signed_digest(signed_under, content_digest, "LUMVALE-RELEASE-2"), signature),
                     IntegrityError);
    }
}

// check_key_set takes key and signature as hex and returns the raw key. The signature covers the
// plain SHA-256 of the message, without tag or context.
TEST(SignaturesTest, KeySetCheck) {
    const auto key = signing::SigningKey::generate();
    const std::string message = "Lumvale updater self-test";
    const std::string key_hex = hex_encode(key.public_key());
    const std::string signature_hex = hex_encode(key.sign(digest_of(message)));
    EXPECT_EQ(update_guard::check_key_set(key_hex, message, signature_hex), key.public_key());

    std::string corrupted_key = key_hex;
    // Picking '1' for '0' and '0' otherwise guarantees a real change while the text stays valid
    // hex.
    corrupted_key[5] = corrupted_key[5] == '0' ? '1' : '0';
    std::string corrupted_signature = signature_hex;
    corrupted_signature[70] = corrupted_signature[70] == '0' ? '1' : '0';
    // In order: a changed key, keys of 31 and 33 bytes, a key that is not hex, a message with one
    // letter in another case, a changed signature, and one of 63 bytes (126 digits).
    const std::vector<std::tuple<std::string, std::string, std::string>> broken = {
        {corrupted_key, message, signature_hex},
        {key_hex.substr(2), message, signature_hex},
        {key_hex + "00", message, signature_hex},
        {"zz" + key_hex.substr(2), message, signature_hex},
        {key_hex, "Lumvale updater self-tesT", signature_hex},
        {key_hex, message, corrupted_signature},
        {key_hex, message, signature_hex.substr(0, 126)},
    };
    for (const auto& [k, m, s] : broken) {
        EXPECT_THROW(update_guard::check_key_set(k, m, s), IntegrityError) << k << " " << m << " " << s;
    }
}

TEST(SignaturesTest, SmallOrderKeysAreRefused) {
    // With the neutral point as key, the signature (R = neutral point, S = 0)
    // verifies for every message: such a key must never be accepted.
    const std::string identity_key = hex_decode("01" + std::string(62, '0'));
    const std::string forged = hex_decode("01" + std::string(126, '0'));
    const std::string digest = digest_of("Lumvale updater self-test");
    // This must succeed for the next check to mean something: the pair does verify, so the refusal
    // by check_key_set comes from its test of the key.
    EXPECT_NO_THROW(update_guard::verify_with_key(identity_key, digest, forged));
    EXPECT_THROW(update_guard::check_key_set(hex_encode(identity_key), "Lumvale updater self-test", hex_encode(forged)),
                 IntegrityError);

    const std::vector<std::string> small_order = {
        std::string(64, '0'),
        "01" + std::string(62, '0'),
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "ec" + std::string(60, 'f') + "7f",
        "ed" + std::string(60, 'f') + "7f",
        "ee" + std::string(60, 'f') + "7f",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // sign bit set
        std::string(62, '0') + "80",
    };
    for (const auto& key_hex : small_order) {
        EXPECT_THROW(update_guard::check_key_set(key_hex, "Lumvale updater self-test", hex_encode(forged)),
                     IntegrityError)
            << key_hex;
    }
}

// Valid text comes back unchanged except for one leading byte order mark; malformed input throws.
TEST(SignaturesTest, StrictUtf8Decoding) {
    using update_protocol::decode_utf8;
    EXPECT_EQ(decode_utf8("1.0\n", "v"), "1.0\n");
    // The literal is split because a hex escape takes in as many hex digits as follow: "\xBF1"
    // would be read as a single escape.
    EXPECT_EQ(decode_utf8("\xEF\xBB\xBF"
                          "1.0\n",
                          "v"),
              "1.0\n");
    EXPECT_EQ(decode_utf8("\xEF\xBB\xBF\xEF\xBB\xBF"
                          "1.0",
                          "v"),
              "\xEF\xBB\xBF"
              "1.0");  // only one mark goes
    EXPECT_EQ(decode_utf8("# \xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xB8\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80", "v"),
              "# \xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xB8\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // Covers a stray continuation byte, overlong forms, a surrogate, values beyond U+10FFFF, bytes
    // that UTF-8 does not use, and sequences cut short at the end.
    for (const std::string bad : {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "1.0\n\xD0"}) {
        // The prefix puts the bad bytes after valid text, so checking just the start of the input
        // is not enough.
        EXPECT_THROW(decode_utf8("ok " + bad, "versions"), Error) << hex_encode(bad);
    }
}

}  // namespace
}  // namespace lumvale
