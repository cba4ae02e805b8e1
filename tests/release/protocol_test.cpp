// Signed fetches against a real server on 127.0.0.1, signed with the
// development key set that the default build carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "release/kept_download.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "settings/product.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

using test::HttpResponse;
using test::HttpServer;
using test::MiB;
using ::testing::HasSubstr;

// Publishes signed files below a served directory and checks which of them the update_protocol
// functions accept, what error each refusal gives and what is left on disk. publish() writes a
// file and its signature, then a test may lay a route over either path to serve something else;
// such a route wins over the file until clear_routes(). Archives go through download(), which uses
// the path as signing context and keeps the result under one fixed name in folder(). Lists go
// through fetch_versions, whose context does not depend on the URL. message_of turns the outcome
// of a call into a string, so that error type and text are compared in one step.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        server_.serve_directory(dir_ / "site");
    }

    // Puts `content` at `path` below the site and its signature beside it.
    void publish(const std::string& path, const std::string& content, const std::string& context) {
        const auto file = dir_ / "site" / path;
        test::write_file(file, content);
        signing::write_signature_file(key_, file, context);
    }
    // Read from disk, so it gives the genuine signature even while a route serves another one.
    std::string signature_of(const std::string& path) { return test::read_file(dir_ / "site" / (path + ".sig")); }
    std::string url(const std::string& path) { return server_.url("/" + path); }
    std::filesystem::path folder() const { return dir_ / "staging"; }
    // The name is the same for every version, so an archive of one version lies where the next
    // would go.
    std::filesystem::path destination() const { return folder() / KEPT_ARCHIVE_NAME; }
    // The archive's signed download, under its path as context.
    std::filesystem::path download(const std::string& path, const ProgressCallback& progress = {},
                                   const std::atomic<bool>* cancel = nullptr) {
        return update_protocol::download_kept(url(path), folder(), path, progress, DOWNLOAD_TIMEOUT, cancel);
    }

    signing::SigningKey key_ =
        signing::SigningKey::load(std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::TempDir dir_;
    HttpServer server_;
};

// Gives the message of an E or a type derived from it. Another standard exception comes back with
// a prefix and a call that succeeds as "<no error>", so a comparison with the expected text fails
// in both cases and shows what happened instead.
template <typename E, typename F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("<other error> ") + error.what();
    }
    return "<no error>";
}

TEST_F(ProtocolTest, SignatureFileMustBeExactly64Bytes) {
    publish("versions", "1.0\n", "versions");
    const std::string good = signature_of("versions");
    EXPECT_EQ(update_protocol::fetch_signature(url("versions")), good);
    // The lengths are 63, 65, 128 and 0. The 65 shows that a trailing newline is not trimmed, the
    // 128 that hexadecimal text is not accepted in place of raw bytes.
    for (const std::string& body : {good.substr(0, 63), good + "\n", hex_encode(good), std::string()}) {
        server_.on("/versions.sig", test::text_response(body));
        EXPECT_EQ(message_of<SignatureError>([&] { update_protocol::fetch_signature(url("versions")); }),
                  "Некорректный размер подписи")
            << body.size();
    }
}

TEST_F(ProtocolTest, TheArchiveSignatureIsFetchedFirst) {
    publish("1.2/patch.zip", test::pattern_bytes(MiB + 5), "1.2/patch.zip");
    const std::string sig = signature_of("1.2/patch.zip");

    server_.on("/1.2/patch.zip.sig", test::text_response(sig + sig));
    EXPECT_EQ(message_of<SignatureError>([&] { download("1.2/patch.zip"); }), "Некорректный размер подписи");
    // A missing signature passes on as the HTTP error, distinct from a signature that is present
    // but wrong.
    server_.on("/1.2/patch.zip.sig", test::text_response("missing", 404));
    EXPECT_THROW(download("1.2/patch.zip"), HttpStatusError);

    // Covers both attempts above: neither a malformed nor a missing signature lets the large
    // download begin.
    EXPECT_EQ(server_.count("/1.2/patch.zip"), 0u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(ProtocolTest, OnlyVerifiedArchivesAreKept) {
    const std::string archive = test::pattern_bytes(2 * MiB + 100);
    publish("1.2/patch.zip", archive, "1.2/patch.zip");
    publish("1.3/patch.zip", archive, "1.3/patch.zip");  // identical bytes, other version
    publish("versions", "1.2\n1.3\n", "versions");

    test::ProgressLog progress;
    EXPECT_EQ(test::read_file(download("1.2/patch.zip", progress.callback())), archive);
    // Progress is reported once per MiB and once for the rest: 2 MiB + 100 bytes make three calls.
    EXPECT_EQ(progress.calls.size(), 3u);

    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    // All four must reach the signature check and fail there with the same message. The signature
    // of 1.3 was made over identical bytes, so only the context signed with them can tell it
    // apart.
    const std::vector<Case> cases = {
        {"one changed byte",
         [&] {
             std::string changed = archive;
             // Flips one bit in the first byte of the second MiB; the length stays right.
             changed[MiB] = static_cast<char>(changed[MiB] ^ 0x40);
             server_.on("/1.2/patch.zip", test::text_response(changed));
         }},
        {"cut short by a server that announced no length",
         [&] {
             HttpResponse cut = test::text_response(archive);
             // With no length announced, closing early looks like a normal end of the body, so
             // only the signature can reveal the missing bytes.
             cut.length = HttpResponse::Length::None;
             cut.close_after = MiB + 3;
             server_.on("/1.2/patch.zip", cut);
         }},
        {"another version's signature",
         [&] { server_.on("/1.2/patch.zip.sig", test::text_response(signature_of("1.3/patch.zip"))); }},
        {"the versions list's signature",
         [&] { server_.on("/1.2/patch.zip.sig", test::text_response(signature_of("versions"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear_routes();
        c.arrange();
        // Puts something at the destination beforehand, so the check below also proves that a
        // refused download leaves no earlier file behind to be taken for the new one.
        test::write_file(destination(), "an older file");
        EXPECT_EQ(message_of<SignatureError>([&] { download("1.2/patch.zip"); }), "guard: signature rejected");
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
}

// A body cut short of its Content-Length is a network failure, never a
// forged release: the attempts message, and nothing verified or kept.
TEST_F(ProtocolTest, ArchiveCutShortOfItsLengthIsANetworkFailure) {
    const std::string archive = test::pattern_bytes(2 * MiB + 100);
    publish("1.2/patch.zip", archive, "1.2/patch.zip");
    HttpResponse cut = test::text_response(archive);
    // The full length of 2 MiB + 100 is still announced, so the client can see that the body
    // stopped at MiB + 3.
    cut.close_after = MiB + 3;
    server_.on("/1.2/patch.zip", cut);
    const std::string message = message_of<Error>([&] { download("1.2/patch.zip"); });
    EXPECT_THAT(message, ::testing::StartsWith("Не удалось загрузить " + url("1.2/patch.zip") + " после 4 попыток: "));
    // One request per attempt, matching the number in the message.
    EXPECT_EQ(server_.count("/1.2/patch.zip"), 4u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(ProtocolTest, CancellationPassesOnWithoutVerification) {
    const std::string archive = test::pattern_bytes(3 * MiB);
    publish("1.2/patch.zip", archive, "1.2/patch.zip");
    // Throws from the first progress call, which comes after one MiB has been written.
    auto cancel_at_once = [](std::uint64_t, std::uint64_t) { throw UpdateCancelled(); };
    EXPECT_THROW(download("1.2/patch.zip", cancel_at_once), UpdateCancelled);
    // One of three MiB is on disk. Unlike a refused archive, a cancelled one is not deleted.
    EXPECT_EQ(std::filesystem::file_size(destination()), MiB);  // kept: the next run continues it

    // The flag is already set when the download starts, and the part kept by the first
    // cancellation must survive this one too.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(message_of<UpdateCancelled>([&] { download("1.2/patch.zip", {}, &cancel); }), "Скачивание отменено");
    EXPECT_TRUE(std::filesystem::exists(destination()));
}

TEST_F(ProtocolTest, SignedTextVerifiesTheBytesAsServed) {
    publish("versions", "\xEF\xBB\xBF# releases\r\n1.0\r\n1.1\r\n", "versions");
    // The signature covers the byte order mark, yet the returned text lacks it, so the check runs
    // on the raw bytes first. The CRLF line ends are returned unchanged.
    EXPECT_EQ(update_protocol::request_signed_text(url("versions"), "versions"), "# releases\r\n1.0\r\n1.1\r\n");
    // The parser drops the comment line and the carriage returns.
    EXPECT_EQ(update_protocol::fetch_versions(url("versions")), (std::vector<std::string>{"1.0", "1.1"}));
    // The list's context is "versions" whatever its URL.
    publish("mirror/list.txt", "2.0\n", "versions");
    EXPECT_EQ(update_protocol::fetch_versions(url("mirror/list.txt")), (std::vector<std::string>{"2.0"}));

    // Signed but not UTF-8: the decoder's error, after verification.
    publish("latin1", "1.0 \xE9t\xE9\n", "versions");
    EXPECT_THAT(message_of<Error>([&] { update_protocol::fetch_versions(url("latin1")); }), HasSubstr("UTF-8"));

    // Signed but invalid: the parser's message.
    publish("unsorted", "2.0\n1.0\n", "versions");
    EXPECT_EQ(message_of<Error>([&] { update_protocol::fetch_versions(url("unsorted")); }),
              "Версии в файле versions должны быть отсортированы от старой к новой");

    // A document signed under another context.
    publish("other", "1.0\n", "1.0/patch.zip");
    // The list is well formed and its signature genuine, but made for an archive's context, so it
    // cannot stand in for a versions list.
    EXPECT_EQ(message_of<SignatureError>([&] { update_protocol::fetch_versions(url("other")); }),
              "guard: signature rejected");
}

TEST_F(ProtocolTest, EveryChangedByteOfTheVersionsListIsRejected) {
    const std::string list = "# Lumvale\n1.0\n1.1\n1.2.10\n";
    publish("versions", list, "versions");
    const std::string signature = signature_of("versions");
    // The untouched list has to be accepted first, or the rejections below would prove nothing.
    ASSERT_EQ(update_protocol::fetch_versions(url("versions")).back(), "1.2.10");

    for (std::size_t i = 0; i < list.size(); ++i) {
        // 0x01 gives a nearby character, while 0x80 turns an ASCII byte into invalid UTF-8. Both
        // must end in the signature error, which shows that nothing is decoded before
        // verification.
        for (const unsigned char mask : {0x01, 0x80}) {
            std::string changed = list;
            changed[i] = static_cast<char>(changed[i] ^ mask);
            server_.on("/versions", test::text_response(changed));
            EXPECT_EQ(message_of<SignatureError>([&] { update_protocol::fetch_versions(url("versions")); }),
                      "guard: signature rejected")
                << "byte " << i;
        }
    }
    // Serves the genuine list again, so that in the next loop the signature is the only thing
    // wrong.
    server_.on("/versions", test::text_response(list));
    for (std::size_t i = 0; i < signature.size(); ++i) {
        std::string changed = signature;
        // The size stays 64 bytes, so the size check passes and the verification itself has to
        // refuse.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        server_.on("/versions.sig", test::text_response(changed));
        EXPECT_THROW(update_protocol::fetch_versions(url("versions")), SignatureError) << "signature byte " << i;
    }
}

TEST_F(ProtocolTest, ChangedBytesOfAnArchiveAreRejectedAndNothingStays) {
    const std::string archive = test::pattern_bytes(2 * MiB + 333, 7);
    publish("1.4/patch.zip", archive, "1.4/patch.zip");
    // The first and last bytes and those around each MiB boundary, where the chunks of a download
    // meet.
    std::vector<std::size_t> positions = {0, 1, MiB - 1, MiB, MiB + 1, 2 * MiB, archive.size() - 1};
    // Spreads 25 more positions over the archive. The modulo keeps them in range: 25 * 86011 is
    // 2150275, which wraps to 52790 in 2097485 bytes.
    for (std::size_t i = 1; i <= 25; ++i) positions.push_back(i * 86011 % archive.size());

    for (const std::size_t at : positions) {
        std::string changed = archive;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        server_.on("/1.4/patch.zip", test::text_response(changed));
        EXPECT_THROW(download("1.4/patch.zip"), SignatureError) << "byte " << at;
        EXPECT_FALSE(std::filesystem::exists(destination())) << "byte " << at;
    }
    // One byte more or less.
    for (const std::string& changed : {archive + "x", archive.substr(0, archive.size() - 1)}) {
        server_.on("/1.4/patch.zip", test::text_response(changed));
        EXPECT_THROW(download("1.4/patch.zip"), SignatureError);
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
    // Looks at the whole folder, not just the destination, so a leftover partial or side file
    // under any name would fail. The folder itself must still exist, since directory_iterator
    // throws otherwise.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator()), 0);
}

}  // namespace
}  // namespace lumvale
