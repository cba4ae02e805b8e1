// HTTP transfer against a real server on 127.0.0.1.
#include "release/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "release/release_test_util.h"
#include "release/signatures.h"
#include "settings/product.h"
#include "support/http_server.h"
#include "support/test_ca.h"

namespace lumvale {
namespace {

using test::HttpResponse;
using test::HttpServer;
using test::MiB;
using test::pattern_bytes;
using test::ProgressLog;
using test::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Fixture for the HTTP tests. GoogleTest builds a new object for each test, so routes, the request
// log and downloaded files do not carry over from one test to the next. Within one test they do: a
// loop that compares request counts has to clear the log or allow for the earlier requests.
class HttpTest : public ::testing::Test {
protected:
    // Environment variables belong to the process, not to the fixture, so a proxy set by the shell
    // or by an earlier test would otherwise steer the requests of this one.
    void SetUp() override { test::clear_network_environment(); }

    // Builds a path and creates nothing. The default name lies in a subfolder, and repeated calls
    // give the same path, so a second download in one test meets the file that the first one left.
    std::filesystem::path target(const std::string& name = "out/file.bin") const { return dir_ / name; }

    HttpServer server_;
    test::TempDir dir_;
};

// A 416 answer with this Content-Range (none when empty) and ETag.
HttpResponse text_response_416(const std::string& content_range, std::optional<std::string> etag) {
    HttpResponse response = test::text_response("", 416);
    if (!content_range.empty()) response.headers.emplace_back("Content-Range", content_range);
    response.etag = std::move(etag);
    return response;
}

// Turns the outcome of one call into text for the string matchers. A call that succeeds gives a
// marker, so an expected failure that does not happen shows up as a readable mismatch. The
// exception's type is lost here; where a cancel has to be told from a failure, use
// cancellation_of.
template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// The text of the cancellation `call` ends with; any other outcome reads as
// itself, so that a cancel reported as a plain failure shows.
template <typename F>
std::string cancellation_of(F&& call) {
    try {
        call();
    } catch (const UpdateCancelled& cancelled) {
        return cancelled.what();
    } catch (const std::exception& error) {
        // Handlers are tried from top to bottom, so this general one has to stand after the one
        // for UpdateCancelled. The prefix keeps an ordinary error that happens to carry the
        // cancellation text from comparing equal to it.
        return std::string("<not a cancellation> ") + error.what();
    }
    return "<no error>";
}

// The reports at chunk ends (and the last byte), in order. A slow moment
// may add reports inside a chunk, and a silent one a report again at the
// byte reached; the figures never go back.
Calls chunk_ends(const Calls& calls, std::uint64_t total) {
    Calls ends;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(calls[i].first, calls[i - 1].first);
            if (calls[i] == calls[i - 1]) continue;
        }
        if (calls[i].first % MiB == 0 || calls[i].first == total) ends.push_back(calls[i]);
    }
    return ends;
}

TEST_F(HttpTest, SendsOnlyUserAgentAndStandardHeaders) {
    server_.on("/doc", test::text_response("body"));
    EXPECT_EQ(request_bytes(server_.url("/doc")), "body");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The names are compared as a complete set, so an extra header fails the test as surely as a
    // missing one. libcurl adds an Accept header by default, for example, and it must not appear
    // here.
    std::set<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding", "Connection"}));
    EXPECT_EQ(requests[0].header("User-Agent"), "LumvaleUpdater/3.0");
    // Identity asks for the body without compression, so lengths, byte ranges and digests refer to
    // the bytes of the file itself.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Connection"), "close");
}

TEST_F(HttpTest, ErrorStatusFailsAtOnceAndDeletesTheDestination) {
    for (const int status : {404, 403}) {
        // The count restarts with each status and again before the download, so that each
        // expectation of 1 below stands for a single call that made no second attempt.
        server_.clear_requests();
        server_.on("/x", test::text_response("error page", status));
        const std::string reason = status == 404 ? "Not Found" : "Forbidden";

        // Caught by hand rather than with EXPECT_THROW because both the status number and the text
        // are examined. Without the ADD_FAILURE, a call that returned normally would pass
        // unnoticed.
        try {
            request_bytes(server_.url("/x"));
            ADD_FAILURE() << "no error for " << status;
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_THAT(error.what(), HasSubstr(std::to_string(status) + " " + reason));
        }
        EXPECT_EQ(server_.count("/x"), 1u);

        // A file is put in place first, so the check below proves that the failed download removes
        // an existing destination and not merely that it creates none.
        test::write_file(target(), "stood here before");
        server_.clear_requests();
        ProgressLog progress;
        EXPECT_THROW(download_file(server_.url("/x"), target(), progress.callback()), HttpStatusError);
        EXPECT_EQ(server_.count("/x"), 1u);
        EXPECT_FALSE(std::filesystem::exists(target()));
        // The error page has a body too, but its bytes must not be reported as download progress.
        EXPECT_TRUE(progress.calls.empty());
    }
}

TEST_F(HttpTest, RedirectsAreFollowedAndARedirectToAMissingFileFails) {
    const int statuses[] = {301, 302, 303, 307, 308};
    // Builds one chain that uses each status once: /hop0 answers 301 to /hop1, and so on up to
    // /hop4, which answers 308 to /hop5. The targets are relative paths, so the client has to
    // resolve them against the current URL.
    for (int i = 0; i < 5; ++i) {
        server_.on("/hop" + std::to_string(i), test::redirect_response(statuses[i], "/hop" + std::to_string(i + 1)));
    }
    server_.on("/hop5", test::text_response("arrived"));
    EXPECT_EQ(request_bytes(server_.url("/hop0")), "arrived");

    // This target is an absolute URL, unlike the ones above, and /gone has no route. The error
    // must carry the status of the last answer, 404, not the 302 that led to it.
    server_.on("/moved", test::redirect_response(302, server_.url("/gone")));
    try {
        request_bytes(server_.url("/moved"));
        ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    EXPECT_EQ(server_.count("/moved"), 1u);
    EXPECT_EQ(server_.count("/gone"), 1u);
}

TEST_F(HttpTest, AtMostTenRedirectsPerRequest) {
    // /r/N redirects to /r/N-1; /r/0 answers.
    server_.set_handler([](const test::HttpRequest& request) -> std::optional<HttpResponse> {
        // Declines paths outside the /r/ family, which also keeps std::stoi below from being given
        // text that is not a number.
        if (request.path.rfind("/r/", 0) != 0) return std::nullopt;
        const int n = std::stoi(request.path.substr(3));
        if (n == 0) return test::text_response("end");
        return test::redirect_response(302, "/r/" + std::to_string(n - 1));
    });
    // Exactly at the limit: /r/10 down to /r/0 is ten redirects and eleven requests.
    EXPECT_EQ(request_bytes(server_.url("/r/10")), "end");

    // The first chain ended at /r/0, so without this the count of 0 for that path below could not
    // hold.
    server_.clear_requests();
    try {
        request_bytes(server_.url("/r/11"));
        ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
        // At the limit the redirect is treated as the final answer, so its own status is what the
        // error reports.
        EXPECT_EQ(error.status(), 302);
    }
    EXPECT_EQ(server_.requests().size(), 11u);  // the 11th redirect is not followed
    EXPECT_EQ(server_.count("/r/0"), 0u);
}

TEST_F(HttpTest, AtMostFourRedirectsToOneAddress) {
    server_.on("/a", test::redirect_response(307, "/b"));
    server_.on("/b", test::redirect_response(307, "/a"));
    server_.on("/self", test::redirect_response(301, "/self"));

    // The requests go a, b, a, b, a, b, a, b, a: eight redirects, still under the limit of ten per
    // request. The next one would be the fifth to /b and is refused, so it is the limit per
    // address that ends this loop.
    EXPECT_THROW(request_bytes(server_.url("/a")), HttpStatusError);
    EXPECT_EQ(server_.count("/a"), 5u);  // the start and four redirects to it
    EXPECT_EQ(server_.count("/b"), 4u);

    // With a single address the start is not counted as a redirect, which leaves one request plus
    // four followed redirects. The download obeys the same limit and leaves no file.
    EXPECT_THROW(download_file(server_.url("/self"), target()), HttpStatusError);
    EXPECT_EQ(server_.count("/self"), 5u);
    EXPECT_FALSE(std::filesystem::exists(target()));
}

// A small document gets two attempts; a download four (it continues where
// it stopped, so a retry costs little).
TEST_F(HttpTest, RefusedConnectionFailsAfterTheAttempts) {
    const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/versions";
    EXPECT_THAT(error_of([&] { request_bytes(url); }),
                StartsWith("Не удалось загрузить " + url + " после 2 попыток: "));

    test::write_file(target(), "old");
    std::vector<int> retries;
    DownloadHooks hooks;
    hooks.on_retry = [&](int next, int attempts, double, const RetryReason& reason) {
        EXPECT_EQ(attempts, DOWNLOAD_ATTEMPTS);
        EXPECT_EQ(reason.cause, TransferCause::NoConnection);
        EXPECT_EQ(reason.proxy, "");
        retries.push_back(next);
    };
    EXPECT_THAT(error_of([&] { download_file(url, target(), {}, DOWNLOAD_TIMEOUT, nullptr, nullptr, hooks); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток: "));
    EXPECT_EQ(retries, (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(std::filesystem::exists(target()));
}

// A reset after 2 MiB: the next attempt asks for the rest only and appends
// it; the digest covers every byte once and progress goes on from the byte
// reached.
TEST_F(HttpTest, ResetConnectionIsResumedFromTheByteReached) {
    const std::string body = pattern_bytes(3 * MiB);
    HttpResponse good = test::text_response(body);
    good.etag = "\"v1\"";
    good.ranges = true;
    HttpResponse broken = good;
    broken.reset_after = 2 * MiB + 1000;
    server_.on("/patch.zip", std::vector<HttpResponse>{broken, good});

    ProgressLog progress;
    std::string digest = "not yet";
    download_file(server_.url("/patch.zip"), target(), progress.callback(), DOWNLOAD_TIMEOUT, nullptr, &digest);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    const std::string range = requests[1].header("Range").value_or("");
    ASSERT_THAT(range, StartsWith("bytes="));
    const std::uint64_t reached = std::stoull(range.substr(6));
    EXPECT_GE(reached, 2 * MiB);
    EXPECT_LE(reached, 2 * MiB + 1000);
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    EXPECT_EQ(read_file(target()), body);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(body));
    const std::uint64_t total = body.size();
    // Counted on from the byte reached: every chunk's end there.
    EXPECT_EQ(chunk_ends(progress.calls, total), (Calls{{MiB, total}, {2 * MiB, total}, {total, total}}));

    // Reset on every attempt of a server without ranges: the attempts
    // message, nothing left behind.
    broken.ranges = false;
    server_.clear_requests();
    server_.on("/patch.zip", broken);
    const std::string url = server_.url("/patch.zip");
    EXPECT_THAT(error_of([&] { download_file(url, target()); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток: "));
    EXPECT_EQ(server_.count("/patch.zip"), 4u);
    EXPECT_FALSE(std::filesystem::exists(target()));

    // request_bytes retries as well.
    server_.clear_requests();
    HttpResponse broken_doc = test::text_response(pattern_bytes(200000));
    broken_doc.reset_after = 100000;
    server_.on("/versions", std::vector<HttpResponse>{broken_doc, test::text_response("1.0\n")});
    EXPECT_EQ(request_bytes(server_.url("/versions")), "1.0\n");
    EXPECT_EQ(server_.count("/versions"), 2u);
}

TEST_F(HttpTest, DownloadWritesExactMebibyteChunks) {
    struct Case {
        std::size_t size;
        HttpResponse::Length length;
        Calls expected;
    };
    const std::uint64_t big = 2 * MiB + MiB / 2;
    const std::vector<Case> cases = {
        {0, HttpResponse::Length::Exact, {}},
        {1, HttpResponse::Length::Exact, {{1, 1}}},
        {MiB, HttpResponse::Length::Exact, {{MiB, MiB}}},
        {MiB + 1, HttpResponse::Length::Exact, {{MiB, MiB + 1}, {MiB + 1, MiB + 1}}},
        {big, HttpResponse::Length::Exact, {{MiB, big}, {2 * MiB, big}, {big, big}}},
        {big, HttpResponse::Length::Chunked, {{MiB, 0}, {2 * MiB, 0}, {big, 0}}},
        {big, HttpResponse::Length::None, {{MiB, 0}, {2 * MiB, 0}, {big, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, length mode " << static_cast<int>(c.length));
        HttpResponse response = test::text_response(pattern_bytes(c.size, static_cast<unsigned>(c.size)));
        response.length = c.length;
        response.write_size = 1000;  // arrives in small pieces
        server_.on("/f", response);
        ProgressLog progress;
        std::string digest;
        download_file(server_.url("/f"), target(), progress.callback(), DOWNLOAD_TIMEOUT, nullptr, &digest);
        EXPECT_EQ(chunk_ends(progress.calls, c.size), c.expected);
        EXPECT_EQ(read_file(target()), response.body);
        EXPECT_EQ(digest, update_protocol::sha256_bytes(response.body));
    }
}

TEST_F(HttpTest, EmptyBodyGivesEmptyResults) {
    // A complete answer without a body is a valid, empty document. It must not be confused with a
    // connection that dropped before the body, which is retried.
    server_.on("/empty", test::text_response(""));
    EXPECT_EQ(request_bytes(server_.url("/empty")), "");
}

// The transfer may stop before it has even asked: at most one request, and
// not one byte of the body written.
TEST_F(HttpTest, CancelFlagSetBeforeTheCallWritesNothing) {
    server_.on("/f", test::text_response(pattern_bytes(3 * MiB)));
    std::atomic<bool> cancel{true};
    ProgressLog progress;
    EXPECT_EQ(cancellation_of([&] { download_file(server_.url("/f"), target(), progress.callback(), 30, &cancel); }),
              "Скачивание отменено");
    EXPECT_LE(server_.count("/f"), 1u);
    std::error_code missing;
    // The overload with an error code does not throw when the file is missing. Both outcomes are
    // accepted, no file or an empty one, because the cancel may take effect before or after the
    // file is opened.
    const std::uintmax_t size = std::filesystem::file_size(target(), missing);
    if (!missing) {
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(progress.calls.empty());
}

// A cancel reaches a transfer that waits for a server that sends nothing,
// a download and a small document (signatures, the versions list) alike.
TEST_F(HttpTest, CancelStopsAStalledTransferAtOnce) {
    test::HttpResponse stalled = test::text_response(pattern_bytes(MiB));
    // Ten bytes arrive and then nothing, so the client is left waiting in the middle of the body,
    // with no new data to wake it.
    stalled.stall_after = 10;
    server_.on("/f", stalled);
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "request" : "download");
        std::atomic<bool> cancel{false};
        // Waits until the server has seen the request, then 300 ms more so the transfer is in its
        // silent wait when the flag is set. The log is not cleared between the two rounds, so the
        // request in the second round is the second entry for /f, hence the threshold of 2.
        std::thread canceller([&] {
            while (server_.count("/f") < (scoped ? 2u : 1u)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        std::string error;
        if (scoped) {
            error = cancellation_of([&] { request_bytes(server_.url("/f"), 30, &cancel); });
        } else {
            error = cancellation_of([&] { download_file(server_.url("/f"), target(), {}, 30, &cancel); });
        }
        // The thread refers to the flag by reference and has to end before the flag goes out of
        // scope. Destroying a std::thread that was not joined would also terminate the program.
        canceller.join();
        // Not the failure after two silent 30 s attempts.
        EXPECT_EQ(error, "Скачивание отменено");
    }
}

TEST_F(HttpTest, CancelIsTestedBeforeEveryReadIncludingTheLast) {
    // The flag is set by the first report at or past `cancel_at`; a slow
    // moment may add reports inside a chunk before it, never one after it.
    struct Case {
        std::size_t size;
        std::uint64_t cancel_at;
        std::uint64_t expected_file;
    };
    const std::vector<Case> cases = {
        {3 * MiB, MiB, MiB},                            // stops between chunks
        {MiB + MiB / 2, MiB + MiB / 2, MiB + MiB / 2},  // set during the last chunk: still cancelled
        {2 * MiB, 2 * MiB, 2 * MiB},                    // set before the read that finds the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        server_.clear_requests();
        server_.on("/f", test::text_response(pattern_bytes(c.size)));
        std::atomic<bool> cancel{false};
        std::size_t calls = 0;
        std::size_t setting_call = 0;
        auto progress = [&](std::uint64_t offset, std::uint64_t) {
            ++calls;
            if (offset >= c.cancel_at && !cancel) {
                cancel = true;
                setting_call = calls;
            }
        };
        EXPECT_EQ(cancellation_of([&] { download_file(server_.url("/f"), target(), progress, 30, &cancel); }),
                  "Скачивание отменено");
        EXPECT_NE(setting_call, 0u);
        EXPECT_EQ(calls, setting_call);
        EXPECT_EQ(std::filesystem::file_size(target()), c.expected_file);
        EXPECT_EQ(server_.count("/f"), 1u);
    }
}

TEST_F(HttpTest, ProgressCallbackErrorPassesThroughUnchanged) {
    server_.on("/f", test::text_response(pattern_bytes(3 * MiB)));
    int calls = 0;
    auto progress = [&](std::uint64_t, std::uint64_t) {
        ++calls;
        // The exception leaves through the download itself. It must keep its type and must not be
        // taken for a network failure, which would be retried and reported as used-up attempts.
        throw UpdateCancelled();
    };
    EXPECT_THROW(download_file(server_.url("/f"), target(), progress), UpdateCancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server_.count("/f"), 1u);
    // The first chunk is already on disk when the callback throws, which fixes the order: write
    // first, then report.
    EXPECT_EQ(read_file(target()), pattern_bytes(3 * MiB).substr(0, MiB));
}

// A body that ends before its Content-Length is a dropped connection, however
// cleanly the server closed it: retried, never taken as the whole file.
TEST_F(HttpTest, BodyShorterThanContentLengthIsADroppedConnection) {
    HttpResponse short_body = test::text_response("0123456789");
    short_body.content_length = "100";
    server_.on("/short", short_body);
    const std::string url = server_.url("/short");

    EXPECT_THAT(error_of([&] { request_bytes(url); }),
                StartsWith("Не удалось загрузить " + url + " после 2 попыток: "));
    EXPECT_EQ(server_.count("/short"), 2u);

    // A download that never gets further: the budget of attempts in a row
    // without progress, then the attempts message.
    server_.clear_requests();
    ProgressLog progress;
    EXPECT_THAT(error_of([&] { download_file(url, target(), progress.callback()); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток: "));
    EXPECT_EQ(server_.count("/short"), 4u);
    EXPECT_FALSE(std::filesystem::exists(target()));

    // 6 MiB of 24 closed cleanly (FIN), then the rest: one whole file.
    const std::string body = pattern_bytes(24 * MiB, 7);
    HttpResponse whole = test::text_response(body);
    whole.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
    whole.ranges = true;
    HttpResponse closed = whole;
    closed.close_after = 6 * MiB;
    server_.clear_requests();
    server_.on("/patch.zip", std::vector<HttpResponse>{closed, whole});
    std::string digest;
    download_file(server_.url("/patch.zip"), target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(body));
    EXPECT_EQ(read_file(target()), body);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(6 * MiB) + "-");
    EXPECT_EQ(requests[1].header("If-Range"), "Wed, 16 Dec 2026 10:00:00 GMT");
}

TEST_F(HttpTest, MalformedContentLengthFailsBeforeTheFileIsCreated) {
    HttpResponse response = test::text_response("abc");
    // A length that is not a number is an error in the answer, not a dropped connection. It is
    // reported after one request, and before the destination is touched.
    response.content_length = "abc";
    server_.on("/bad", response);
    EXPECT_THROW(download_file(server_.url("/bad"), target()), Error);
    EXPECT_EQ(server_.count("/bad"), 1u);
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(HttpTest, SmallDocumentsAreBoundedInSize) {
    const std::string too_big(REQUEST_BODY_LIMIT + 1, 'x');
    // With an exact length the excess can be seen in the header. With chunked encoding no length
    // is given, so the client has to count what arrives. Both must end in the same message,
    // without a second attempt.
    for (const auto length : {HttpResponse::Length::Exact, HttpResponse::Length::Chunked}) {
        server_.clear_requests();
        HttpResponse response = test::text_response(too_big);
        response.length = length;
        server_.on("/versions", response);
        EXPECT_THAT(error_of([&] { request_bytes(server_.url("/versions")); }), HasSubstr("больше 16 МиБ"));
        EXPECT_EQ(server_.count("/versions"), 1u);
    }
    // The limit is inclusive: a document of exactly this size is still accepted.
    server_.on("/versions", test::text_response(std::string(REQUEST_BODY_LIMIT, 'y')));
    EXPECT_EQ(request_bytes(server_.url("/versions")).size(), REQUEST_BODY_LIMIT);
}

TEST_F(HttpTest, SlowButSteadyServerNeverTimesOut) {
    HttpResponse drip = test::text_response("1.0\n");
    // The pauses of 2 s stay below the time-out of 3 s used here, while the whole body takes
    // longer than that. The time-out therefore has to measure silence, not the length of the
    // transfer.
    drip.drip = std::chrono::milliseconds(2000);
    server_.on("/versions", drip);
    EXPECT_EQ(request_bytes(server_.url("/versions"), 3), "1.0\n");
    EXPECT_EQ(server_.count("/versions"), 1u);
}

TEST_F(HttpTest, SilenceLongerThanTheTimeOutIsANetworkFailure) {
    HttpResponse stall = test::text_response("1.0\n2.0\n");
    stall.stall_after = 3;  // then nothing until the server stops
    server_.on("/versions", stall);
    const auto start = std::chrono::steady_clock::now();
    const std::string url = server_.url("/versions");
    EXPECT_THAT(error_of([&] { request_bytes(url, 3); }),
                StartsWith("Не удалось загрузить " + url + " после 2 попыток: "));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server_.count("/versions"), 2u);
    EXPECT_GE(elapsed, std::chrono::seconds(6));  // each attempt waited out its time-out

    // Silence before the status line counts the same.
    server_.clear_requests();
    HttpResponse late = test::text_response("x");
    late.header_delay = std::chrono::seconds(30);
    server_.on("/late", late);
    EXPECT_THAT(error_of([&] { request_bytes(server_.url("/late"), 1); }), HasSubstr("после 2 попыток"));
    EXPECT_EQ(server_.count("/late"), 2u);
}

// A response that ends inside its head (status line and headers) is a
// network failure: retried once, then the attempts message; never an empty
// success, never a download without a file.
TEST_F(HttpTest, ResponseCutInsideItsHeadIsANetworkFailure) {
    // The head of the good answer: "HTTP/1.1 200 OK\r\n" "Content-Length: 4\r\n" "Connection: close\r\n" "\r\n".
    const HttpResponse good = test::text_response("1.0\n");
    const std::vector<std::pair<std::string, std::size_t>> cuts = {
        {"inside the protocol name", 3}, {"inside the status line", 7}, {"after the status code", 12},
        {"after the status line", 17},   {"inside a header", 25},       {"after the last header", 55},
        {"inside the blank line", 56},
    };
    for (const auto& [label, length] : cuts) {
        SCOPED_TRACE(label);
        HttpResponse cut = good;
        cut.cut_head_after = length;

        server_.clear_requests();
        server_.on("/versions", std::vector<HttpResponse>{cut, good});
        EXPECT_EQ(request_bytes(server_.url("/versions")), "1.0\n");
        EXPECT_EQ(server_.count("/versions"), 2u);

        server_.clear_requests();
        server_.on("/versions", cut);
        const std::string url = server_.url("/versions");
        EXPECT_THAT(error_of([&] { request_bytes(url); }),
                    StartsWith("Не удалось загрузить " + url + " после 2 попыток: "));
        EXPECT_EQ(server_.count("/versions"), 2u);

        server_.clear_requests();
        server_.on("/patch.zip", std::vector<HttpResponse>{cut, good});
        ProgressLog progress;
        download_file(server_.url("/patch.zip"), target(), progress.callback());
        EXPECT_EQ(read_file(target()), "1.0\n");
        EXPECT_EQ(progress.calls, (Calls{{4, 4}}));
        EXPECT_EQ(server_.count("/patch.zip"), 2u);

        server_.clear_requests();
        server_.on("/patch.zip", cut);
        const std::string patch_url = server_.url("/patch.zip");
        EXPECT_THAT(error_of([&] { download_file(patch_url, target()); }),
                    StartsWith("Не удалось загрузить " + patch_url + " после 4 попыток: "));
        EXPECT_EQ(server_.count("/patch.zip"), 4u);
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
}

// Every byte counts as activity, a part of a header line included: a head
// sent a byte at a time, each line taking longer than the time-out, never
// trips it. (The clock is halved: a byte every 500 ms against a 2 s
// time-out is a byte a second against 4 s; each line takes over 8 s.)
TEST_F(HttpTest, HeadSentAByteAtATimeNeverTimesOut) {
    HttpResponse drip = test::text_response("1.0\n");
    drip.length = HttpResponse::Length::None;  // the shortest head: status line and "Connection: close"
    drip.header_drip = std::chrono::milliseconds(500);
    server_.on("/versions", drip);
    EXPECT_EQ(request_bytes(server_.url("/versions"), 2), "1.0\n");
    EXPECT_EQ(server_.count("/versions"), 1u);
}

TEST_F(HttpTest, CreatesParentFoldersButReportsWhenItCannot) {
    server_.on("/f", test::text_response("data"));
    download_file(server_.url("/f"), dir_ / "a" / "b" / "c" / "file");
    EXPECT_EQ(read_file(dir_ / "a" / "b" / "c" / "file"), "data");

    // A plain file stands where a folder is needed, so the parent path cannot be created.
    test::write_file(dir_ / "plain", "a file, not a folder");
    server_.clear_requests();
    // The file system's own exception comes through, not the message about attempts. The count of
    // 0 below shows that the folders are made before the server is asked.
    EXPECT_THROW(download_file(server_.url("/f"), dir_ / "plain" / "sub" / "file"), std::filesystem::filesystem_error);
    EXPECT_EQ(server_.count("/f"), 0u);
}

TEST_F(HttpTest, DestinationThatCannotBeWrittenIsANetworkFailure) {
    server_.on("/f", test::text_response("data"));
    std::filesystem::create_directories(target());  // a folder where the file should go
    const std::string url = server_.url("/f");
    EXPECT_THAT(error_of([&] { download_file(url, target()); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток: "));
    EXPECT_EQ(server_.count("/f"), 4u);
    EXPECT_TRUE(std::filesystem::is_directory(target()));
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
    // The file really exists, so a client that did speak the file scheme would succeed and the
    // test would notice.
    test::write_file(dir_ / "local.txt", "local file");
    const std::string file_url = "file://" + path_to_utf8(dir_ / "local.txt");
    for (const std::string& url : {file_url, std::string("ftp://127.0.0.1:1/versions"), std::string("not a url")}) {
        const std::string message = error_of([&] { request_bytes(url); });
        EXPECT_THAT(message, Not(HasSubstr("попыток"))) << url;  // no second attempt
        EXPECT_NE(message, "<no error>") << url;
    }
    // Nor may a redirect lead there.
    server_.on("/to-file", test::redirect_response(302, file_url));
    // The scheme has to be checked for the target of a redirect too, not just for the URL that the
    // caller passes, or a server could lead the client to a local file.
    EXPECT_THROW(request_bytes(server_.url("/to-file")), Error);
    EXPECT_THROW(download_file(server_.url("/to-file"), target()), Error);
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(HttpTest, ProxyFromTheEnvironmentIsUsed) {
    server_.on("/builds/versions", test::text_response("via proxy"));
    set_env("http_proxy", server_.url(""));
    // Names under .invalid are reserved and do not resolve, so an answer can come only through the
    // proxy. The variable is cleared right after the call, before the assertions that may leave
    // the test early.
    const std::string body = request_bytes("http://release.lumvale.invalid/builds/versions");
    test::clear_network_environment();
    EXPECT_EQ(body, "via proxy");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A request to a proxy carries the complete URL in its first line instead of the path alone,
    // which shows that the client knew it was talking to a proxy.
    EXPECT_EQ(requests[0].target, "http://release.lumvale.invalid/builds/versions");
}

// The cause a failure carries, and the proxy it names (nullopt: not a
// TransferError).
template <typename F>
std::optional<std::pair<TransferCause, std::string>> cause_of(F&& call) {
    try {
        call();
    } catch (const TransferError& error) {
        return std::pair{error.cause(), error.proxy()};
    } catch (...) {
    }
    return std::nullopt;
}

// Each failure says what the player can act on: a proxy that is down or
// refuses is told from a server that is down, busy or lacks the file, and
// the proxy is named without its login.
TEST_F(HttpTest, FailuresCarryTheirCauseAndTheProxy) {
    server_.on("/missing", test::text_response("no", 404));
    HttpResponse busy = test::text_response("later", 503);
    busy.headers.emplace_back("Retry-After", "0");
    server_.on("/busy", busy);
    server_.set_handler([](const test::HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.method == "CONNECT") return test::text_response("forbidden", 403);
        return std::nullopt;
    });
    const std::string down = "127.0.0.1:" + std::to_string(test::unused_port());
    const std::string refusing = "127.0.0.1:" + std::to_string(server_.port());
    using Cause = std::pair<TransferCause, std::string>;
    struct Case {
        const char* name;
        std::string proxy_env;  // http_proxy and https_proxy
        std::string no_proxy;
        std::string url;
        Cause expected;
    };
    const std::vector<Case> cases = {
        {"server down", "", "", "http://" + down + "/versions", {TransferCause::NoConnection, ""}},
        {"not found", "", "", server_.url("/missing"), {TransferCause::NotFound, ""}},
        {"busy", "", "", server_.url("/busy"), {TransferCause::ServerBusy, ""}},
        {"proxy down",
         "http://user:secret@" + down,
         "",
         "http://release.lumvale.invalid/builds/versions",
         {TransferCause::ProxyUnreachable, "http://" + down}},
        {"proxy down, https",
         down,
         "",
         "https://release.lumvale.invalid/builds/versions",
         {TransferCause::ProxyUnreachable, "http://" + down}},
        {"proxy refuses the tunnel",
         "http://" + refusing,
         "",
         "https://release.lumvale.invalid/builds/versions",
         {TransferCause::ProxyRefused, "http://" + refusing}},
        {"server bypasses the proxy",
         "http://" + down,
         "localhost,127.0.0.1",
         server_.url("/missing"),
         {TransferCause::NotFound, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::clear_network_environment();
        if (!c.proxy_env.empty()) {
            set_env("http_proxy", c.proxy_env);
            set_env("https_proxy", c.proxy_env);
        }
        if (!c.no_proxy.empty()) set_env("no_proxy", c.no_proxy);
        EXPECT_EQ(cause_of([&] { request_bytes(c.url, REQUEST_TIMEOUT, nullptr, Patience::Brief); }), c.expected);
        EXPECT_EQ(cause_of([&] { download_file(c.url, target()); }), c.expected);
    }
    test::clear_network_environment();
}

// On a slow connection the figures move on long before a chunk is full,
// and the last report is the whole body.
TEST_F(HttpTest, SlowDownloadReportsProgressBeforeAChunkIsFull) {
    HttpResponse slow = test::text_response(pattern_bytes(400));
    slow.drip = std::chrono::milliseconds(5);  // at least 2 s for the body
    server_.on("/slow", slow);
    ProgressLog log;
    download_file(server_.url("/slow"), target(), log.callback());
    const Calls calls = log.calls;
    ASSERT_GE(calls.size(), 3u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
    EXPECT_GT(calls[calls.size() / 2].first, 0u);
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{400, 400}));
}

// A server that goes silent mid-body: the figures are still told, at the
// byte reached, while nothing arrives.
TEST_F(HttpTest, SilentServerStillGetsItsFiguresTold) {
    HttpResponse silent = test::text_response(pattern_bytes(300000));
    silent.stall_after = 100000;
    silent.stall_for = std::chrono::milliseconds(3000);
    server_.on("/f", silent);
    ProgressLog log;
    download_file(server_.url("/f"), target(), log.callback());
    const auto at_stall =
        std::count_if(log.calls.begin(), log.calls.end(), [](const auto& call) { return call.first == 100000; });
    EXPECT_GE(at_stall, 2) << "reports while the server was silent";
    EXPECT_EQ(log.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300000, 300000}));
}

// What the second answer of a resumed download may be, and what the file
// must then hold.
TEST_F(HttpTest, ResumeAppendsOnlyAMatchingPartAndStartsOverOtherwise) {
    const std::string old_body = pattern_bytes(3 * MiB, 1);
    const std::string new_body = pattern_bytes(3 * MiB + 5, 2);  // the release was replaced meanwhile
    auto answer = [](const std::string& body, const char* etag) {
        HttpResponse response = test::text_response(body);
        if (etag) response.etag = etag;
        response.ranges = true;
        return response;
    };
    HttpResponse wrong_part = test::text_response(old_body.substr(MiB), 206);
    wrong_part.headers.emplace_back("Content-Range", "bytes " + std::to_string(MiB) + "-" +
                                                         std::to_string(old_body.size() - 1) + "/" +
                                                         std::to_string(old_body.size()));
    HttpResponse ignores_ranges = answer(old_body, "\"a\"");
    ignores_ranges.ranges = false;
    HttpResponse shorter_now = answer(old_body.substr(0, MiB), "\"a\"");  // the rest is past its end: 416
    // The rest of `body` from 2 MiB as a 206, whatever the request's If-Range.
    auto rest_of = [](const std::string& body, std::uint64_t announced_end) {
        HttpResponse part = test::text_response(body.substr(2 * MiB), 206);
        part.headers.emplace_back("Content-Range", "bytes " + std::to_string(2 * MiB) + "-" +
                                                       std::to_string(announced_end - 1) + "/" +
                                                       std::to_string(announced_end));
        return part;
    };
    // Replaced by a file of the same length, so that only the validator tells.
    const std::string same_length = pattern_bytes(old_body.size(), 3);
    HttpResponse other_etag = rest_of(same_length, same_length.size());
    other_etag.etag = "\"b\"";
    HttpResponse dated = test::text_response(old_body);
    dated.last_modified = "Sat, 02 Jan 2027 10:00:00 GMT";
    dated.ranges = true;
    HttpResponse other_date = rest_of(same_length, same_length.size());
    other_date.last_modified = "Sun, 03 Jan 2027 10:00:00 GMT";
    HttpResponse new_dated = test::text_response(same_length);
    new_dated.last_modified = *other_date.last_modified;
    // A server whose ETags lack their quotes, with a date beside them.
    HttpResponse unquoted = answer(old_body, "r7-3145728");
    unquoted.last_modified = *dated.last_modified;
    // Heads that announce the old file's end, bodies that run 1000 bytes on.
    HttpResponse longer_than_length = rest_of(old_body + std::string(1000, 'x'), old_body.size());
    HttpResponse longer_than_range = longer_than_length;
    longer_than_range.length = HttpResponse::Length::None;
    // A range past the end of the file the first answer announced, its
    // length left open.
    HttpResponse past_the_end = test::text_response(old_body.substr(2 * MiB) + std::string(1000, 'x'), 206);
    past_the_end.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(2 * MiB) + "-" + std::to_string(old_body.size() + 999) + "/*");

    struct Case {
        const char* name;
        std::vector<HttpResponse> later;  // answers after the one cut at 2 MiB
        HttpResponse first;               // the answer cut at 2 MiB
        std::string expected;
        std::size_t requests;
        bool second_asks_range;
    };
    const std::vector<Case> cases = {
        {"206 of the same file", {answer(old_body, "\"a\"")}, answer(old_body, "\"a\""), old_body, 2, true},
        {"server ignores ranges", {ignores_ranges}, answer(old_body, "\"a\""), old_body, 2, true},
        {"file changed (ETag)", {answer(new_body, "\"b\"")}, answer(old_body, "\"a\""), new_body, 2, true},
        {"weak ETag, no date: no resume",
         {answer(old_body, "W/\"a\"")},
         answer(old_body, "W/\"a\""),
         old_body,
         2,
         false},
        {"206 of another part", {wrong_part, answer(old_body, "\"a\"")}, answer(old_body, "\"a\""), old_body, 3, true},
        {"416", {shorter_now, answer(old_body, "\"a\"")}, answer(old_body, "\"a\""), old_body, 3, true},
        // A server that ignores If-Range: the part is of the file as it is now.
        {"206 under another ETag",
         {other_etag, answer(same_length, "\"b\"")},
         answer(old_body, "\"a\""),
         same_length,
         3,
         true},
        {"206 under another date", {other_date, new_dated}, dated, same_length, 3, true},
        {"206 under the same unquoted ETag", {unquoted}, unquoted, old_body, 2, true},
        {"206 longer than its Content-Length",
         {longer_than_length, answer(old_body, "\"a\"")},
         answer(old_body, "\"a\""),
         old_body,
         3,
         true},
        {"206 running past its range",
         {longer_than_range, answer(old_body, "\"a\"")},
         answer(old_body, "\"a\""),
         old_body,
         3,
         true},
        {"206 past the file's end",
         {past_the_end, answer(old_body, "\"a\"")},
         answer(old_body, "\"a\""),
         old_body,
         3,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse cut = c.first;
        cut.reset_after = 2 * MiB;
        std::vector<HttpResponse> sequence{cut};
        sequence.insert(sequence.end(), c.later.begin(), c.later.end());
        server_.clear_requests();
        server_.on("/patch.zip", sequence);
        std::string digest;
        ProgressLog progress;
        download_file(server_.url("/patch.zip"), target(), progress.callback(), DOWNLOAD_TIMEOUT, nullptr, &digest);
        EXPECT_EQ(read_file(target()), c.expected);
        EXPECT_EQ(digest, update_protocol::sha256_bytes(c.expected));
        ASSERT_FALSE(progress.calls.empty());
        const std::pair<std::uint64_t, std::uint64_t> last{c.expected.size(), c.expected.size()};
        EXPECT_EQ(progress.calls.back(), last);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[1].header("Range").has_value(), c.second_asks_range);
        // After a mismatch the whole file is asked for.
        if (c.requests == 3) {
            EXPECT_EQ(requests[2].header("Range"), std::nullopt);
        }
    }
}

// A download that ends early with hooks.resume keeps what it has; the next
// call continues it and hashes the kept part once more.
// The attempt budget counts attempts in a row that bring nothing new: a
// download that every drop moves on finishes in one call however often it
// drops; a link that stays down ends the call, and the next one continues.
TEST_F(HttpTest, DownloadThatKeepsMovingKeepsGoingAndALinkDownEndsIt) {
    const std::string body = pattern_bytes(5 * MiB + 3, 9);
    HttpResponse good = test::text_response(body);
    good.etag = "\"r1\"";
    good.ranges = true;
    HttpResponse broken = good;
    broken.reset_after = MiB;  // counted in each answer's part: every attempt gets a MiB further
    HttpResponse down = good;
    down.reset_after = 0;  // the head, then nothing
    const std::string url = server_.url("/patch.zip");

    // Six drops, each a MiB further: done in this call.
    server_.on("/patch.zip", broken);
    std::vector<std::pair<int, int>> retries;
    DownloadHooks counting;
    counting.on_retry = [&](int next, int attempts, double, const RetryReason&) {
        retries.emplace_back(next, attempts);
    };
    std::string digest;
    download_file(url, target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest, counting);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(body));
    EXPECT_EQ(read_file(target()), body);
    EXPECT_EQ(server_.count("/patch.zip"), 6u);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>(5, {2, DOWNLOAD_ATTEMPTS})));

    // Two MiB, then the link is down: four attempts in a row bring nothing.
    server_.clear_requests();
    server_.on("/patch.zip", std::vector<HttpResponse>{broken, broken, down});
    retries.clear();
    DownloadResume resume;
    DownloadHooks hooks = counting;
    hooks.resume = &resume;
    std::vector<DownloadResume> starts;
    hooks.on_start = [&](const DownloadResume& where) { starts.push_back(where); };
    EXPECT_THAT(error_of([&] { download_file(url, target(), {}, DOWNLOAD_TIMEOUT, nullptr, nullptr, hooks); }),
                StartsWith("Не удалось загрузить " + url + " после 5 попыток: "));
    EXPECT_EQ(server_.count("/patch.zip"), 5u);
    EXPECT_EQ(retries, (std::vector<std::pair<int, int>>{{2, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_EQ(resume.validator, "\"r1\"");
    EXPECT_EQ(resume.total, body.size());
    EXPECT_EQ(resume.offset, 2 * MiB);
    EXPECT_EQ(resume.offset, std::filesystem::file_size(target()));
    EXPECT_EQ(read_file(target()), body.substr(0, resume.offset));
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(starts[0].offset, 0u);
    EXPECT_EQ(starts[1].offset, MiB);
}

TEST_F(HttpTest, KeptDownloadIsContinuedByTheNextCall) {
    const std::string body = pattern_bytes(5 * MiB + 3, 9);
    HttpResponse good = test::text_response(body);
    good.etag = "\"r1\"";
    good.ranges = true;
    HttpResponse broken = good;
    broken.reset_after = MiB;
    HttpResponse down = good;
    down.reset_after = 0;
    server_.on("/patch.zip", std::vector<HttpResponse>{broken, broken, broken, down});

    DownloadResume resume;
    DownloadHooks hooks;
    hooks.resume = &resume;
    const std::string url = server_.url("/patch.zip");
    EXPECT_THAT(error_of([&] { download_file(url, target(), {}, DOWNLOAD_TIMEOUT, nullptr, nullptr, hooks); }),
                StartsWith("Не удалось загрузить " + url + " после "));
    EXPECT_EQ(resume.validator, "\"r1\"");
    EXPECT_EQ(resume.offset, 3 * MiB);
    EXPECT_EQ(read_file(target()), body.substr(0, resume.offset));

    server_.clear_requests();
    server_.on("/patch.zip", good);
    std::string digest;
    ProgressLog progress;
    download_file(url, target(), progress.callback(), DOWNLOAD_TIMEOUT, nullptr, &digest, hooks);
    EXPECT_EQ(read_file(target()), body);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(body));
    EXPECT_EQ(resume.offset, body.size());
    ASSERT_EQ(server_.count("/patch.zip"), 1u);
    EXPECT_EQ(server_.requests()[0].header("If-Range"), "\"r1\"");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_GT(progress.calls.front().first, 3 * MiB);  // counted from the byte reached

    // A kept file that is shorter than its record: asked for whole.
    std::filesystem::resize_file(target(), MiB);
    resume.offset = 2 * MiB;
    server_.clear_requests();
    download_file(url, target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest, hooks);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(body));
    EXPECT_EQ(server_.requests().at(0).header("Range"), std::nullopt);
}

// A gzip stream of `data` in stored Deflate blocks, as a server that
// compresses on the fly might label it.
std::string gzip_of(const std::string& data) {
    auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const unsigned char byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto little = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t at = 0;
    do {
        const std::size_t take = std::min<std::size_t>(65535, data.size() - at);
        out.push_back(at + take == data.size() ? 1 : 0);
        out += little(static_cast<std::uint32_t>(take), 2) + little(static_cast<std::uint32_t>(~take & 0xFFFF), 2);
        out.append(data, at, take);
        at += take;
    } while (at < data.size());
    return out + little(crc32(data), 4) + little(static_cast<std::uint32_t>(data.size()), 4);
}

// A server or CDN that gets its answer's head wrong: the bytes as served are
// what the caller gets (and verifies), whatever Content-Encoding says; a
// Content-Length that overstates the file ends in a complete file once the
// server says there is no more.
TEST_F(HttpTest, BytesAsServedWhateverTheHeadClaims) {
    const std::string archive = pattern_bytes(2 * MiB + 5, 3);
    const std::string served = gzip_of(archive);
    HttpResponse gzipped = test::text_response(served);
    gzipped.headers.emplace_back("Content-Encoding", "gzip");
    gzipped.etag = "\"gz\"";
    server_.on("/patch.zip", gzipped);
    std::string digest;
    download_file(server_.url("/patch.zip"), target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest);
    EXPECT_EQ(read_file(target()), served);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(served));
    EXPECT_EQ(server_.count("/patch.zip"), 1u);
    server_.on("/versions", gzipped);
    EXPECT_EQ(request_bytes(server_.url("/versions")), served);

    // 1000 bytes more announced than there are: the rest asked for, a 416
    // that the file ends where it stands, done.
    HttpResponse whole = test::text_response(archive);
    whole.etag = "\"r1\"";
    whole.ranges = true;
    HttpResponse overstated = whole;
    overstated.content_length = std::to_string(archive.size() + 1000);
    server_.clear_requests();
    server_.on("/long.zip", std::vector<HttpResponse>{overstated, whole});
    DownloadResume resume;
    DownloadHooks hooks;
    hooks.resume = &resume;
    download_file(server_.url("/long.zip"), target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest, hooks);
    EXPECT_EQ(read_file(target()), archive);
    EXPECT_EQ(digest, update_protocol::sha256_bytes(archive));
    EXPECT_EQ(resume.offset, archive.size());
    EXPECT_EQ(resume.total, archive.size());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(archive.size()) + "-");

    // A 416 that names another length, or another version, is no such
    // proof: the file is asked for whole.
    HttpResponse elsewhere = text_response_416("bytes */" + std::to_string(archive.size() - 1), whole.etag);
    HttpResponse other_version = text_response_416("", std::string("\"r2\""));
    for (const HttpResponse& refusal : {elsewhere, other_version}) {
        server_.clear_requests();
        server_.on("/long.zip", std::vector<HttpResponse>{overstated, refusal, whole});
        download_file(server_.url("/long.zip"), target(), {}, DOWNLOAD_TIMEOUT, nullptr, &digest);
        EXPECT_EQ(read_file(target()), archive);
        ASSERT_EQ(server_.count("/long.zip"), 3u);
        EXPECT_EQ(server_.requests()[2].header("Range"), std::nullopt);
    }
}

// Statuses a loaded server answers for a while are retried, at most four
// times in all; every other status still fails at once.
TEST_F(HttpTest, TransientStatusesAreRetried) {
    for (const int status : {408, 429, 500, 502, 503, 504}) {
        SCOPED_TRACE(status);
        HttpResponse busy = test::text_response("busy", status);
        busy.headers.emplace_back("Retry-After", "0");
        server_.clear_requests();
        server_.on("/versions", std::vector<HttpResponse>{busy, busy, test::text_response("1.0\n")});
        EXPECT_EQ(request_bytes(server_.url("/versions")), "1.0\n");
        EXPECT_EQ(server_.count("/versions"), 3u);

        HttpResponse file = test::text_response(pattern_bytes(MiB + 7));
        server_.clear_requests();
        server_.on("/patch.zip", std::vector<HttpResponse>{busy, file});
        std::vector<double> pauses;
        DownloadHooks hooks;
        hooks.on_retry = [&](int, int, double pause, const RetryReason& reason) {
            pauses.push_back(pause);
            EXPECT_THAT(reason.text, HasSubstr(std::to_string(status)));
            EXPECT_EQ(reason.cause, TransferCause::ServerBusy);
        };
        download_file(server_.url("/patch.zip"), target(), {}, DOWNLOAD_TIMEOUT, nullptr, nullptr, hooks);
        EXPECT_EQ(read_file(target()), file.body);
        EXPECT_EQ(pauses, (std::vector<double>{0.0}));
    }

    HttpResponse unavailable = test::text_response("later", 503);
    unavailable.headers.emplace_back("Retry-After", "0");
    server_.clear_requests();
    server_.on("/versions", unavailable);
    const std::string url = server_.url("/versions");
    EXPECT_THAT(error_of([&] { request_bytes(url); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток: Ошибка HTTP 503"));
    EXPECT_EQ(server_.count("/versions"), 4u);
    test::write_file(target(), "before");
    server_.clear_requests();
    EXPECT_THAT(error_of([&] { download_file(url, target()); }),
                StartsWith("Не удалось загрузить " + url + " после 4 попыток"));
    EXPECT_EQ(server_.count("/versions"), 4u);
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST(RetryPause, FollowsRetryAfterUpToAMinuteElseGrowsWithJitter) {
    const long long now = 1797500000;  // Retry-After dates are measured against this
    struct Case {
        std::string retry_after;
        int retry;
        double jitter;
        double expected;
    };
    const std::vector<Case> cases = {
        {"1", 1, 0.5, 1},
        {"0", 3, 0.5, 0},
        {" 17 ", 1, 0.0, 17},
        {"120", 1, 0.0, RETRY_AFTER_LIMIT},
        {"99999999999999999999999", 1, 0.0, RETRY_AFTER_LIMIT},
        {"Thu, 17 Dec 2026 09:33:50 GMT", 1, 0.0, 30},  // now + 30 s
        {"Thu, 17 Dec 2026 09:43:20 GMT", 1, 0.0, 60},  // now + 600 s, capped
        {"Thu, 17 Dec 2026 09:31:40 GMT", 1, 0.9, 0},   // already past
        {"", 1, 0.0, 1},
        {"", 2, 0.0, 2},
        {"", 3, 0.0, 4},
        {"", 3, 1.0, 5},
        {"soon", 2, 0.5, 2.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.retry_after + "' retry " + std::to_string(c.retry));
        EXPECT_DOUBLE_EQ(retry_pause(c.retry_after, c.retry, c.jitter, now), c.expected);
    }
}

// The window's cancel ends a pause the server asked for at once, through the
// download's flag and through the thread's scope.
TEST_F(HttpTest, CancelEndsAPauseAtOnce) {
    HttpResponse later = test::text_response("later", 503);
    later.headers.emplace_back("Retry-After", "60");
    server_.on("/f", later);
    for (const bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "request" : "download");
        server_.clear_requests();
        std::atomic<bool> cancel{false};
        std::atomic<bool> pausing{false};
        DownloadHooks hooks;
        hooks.on_retry = [&](int, int, double pause, const RetryReason&) {
            EXPECT_EQ(pause, 60);
            pausing = true;
        };
        auto call = std::async(std::launch::async, [&] {
            if (scoped) return cancellation_of([&] { request_bytes(server_.url("/f"), REQUEST_TIMEOUT, &cancel); });
            return cancellation_of(
                [&] { download_file(server_.url("/f"), target(), {}, 30, &cancel, nullptr, hooks); });
        });
        // Both wait for the server's minute; the cancel cuts it short.
        while (server_.count("/f") == 0 || (!scoped && !pausing))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the pause ran on";
        EXPECT_EQ(call.get(), "Скачивание отменено");
        EXPECT_EQ(server_.count("/f"), 1u);
    }
}

// A proxy that wants a login: libcurl offers what it asks for (here Basic with
// the proxy URL's user); one that no offer satisfies ends with a clear
// message, once, for plain requests and for the tunnel of an https URL.
TEST_F(HttpTest, ProxyLoginIsAnsweredOrReportedClearly) {
    // "user:secret" in Base64.
    server_.set_handler([](const test::HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.header("Proxy-Authorization") == "Basic dXNlcjpzZWNyZXQ=" && request.method == "GET")
            return test::text_response("through the proxy");
        HttpResponse denied = test::text_response("login", 407);
        denied.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"office\"");
        return denied;
    });
    const std::string address = "127.0.0.1:" + std::to_string(server_.port());
    set_env("http_proxy", "http://user:secret@" + address);
    EXPECT_EQ(request_bytes("http://release.lumvale.invalid/builds/versions"), "through the proxy");

    for (const std::string& proxy : {"http://" + address, "http://user:wrong@" + address}) {
        SCOPED_TRACE(proxy);
        set_env("http_proxy", proxy);
        set_env("https_proxy", proxy);
        for (const char* url :
             {"http://release.lumvale.invalid/builds/versions", "https://release.lumvale.invalid/builds/versions"}) {
            SCOPED_TRACE(url);
            server_.clear_requests();
            try {
                request_bytes(url);
                ADD_FAILURE() << "no error";
            } catch (const HttpStatusError& error) {
                EXPECT_EQ(error.status(), 407);
                EXPECT_EQ(std::string(error.what()), PROXY_AUTH_FAILED_MESSAGE);
            }
            EXPECT_LE(server_.requests().size(), 2u);  // a login tried at most once, no retry
        }
    }
    test::clear_network_environment();
}

// NTLM messages as a proxy sees them: Base64 after "NTLM ".
std::string base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The message type of an NTLM message (1 negotiate, 2 challenge, 3 answer), 0 for none.
int ntlm_type(const std::string& message) {
    if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return 0;
    return static_cast<unsigned char>(message[8]);
}

// A challenge as a Windows domain's proxy sends it: Unicode, NTLM with
// extended session security, the domain's name and the target information
// that NTLMv2 answers are computed over; signing, sealing and key strengths
// as the client's negotiate message asked.
std::string ntlm_challenge(const std::string& negotiate) {
    auto le16 = [](std::size_t value) { return std::string{char(value & 0xff), char((value >> 8) & 0xff)}; };
    auto le32 = [&](std::size_t value) { return le16(value & 0xffff) + le16(value >> 16); };
    auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    auto pair = [&](int id, const std::string& value) { return le16(id) + le16(value.size()) + value; };
    const std::string target = utf16("OFFICE");
    const std::string info = pair(2, utf16("OFFICE")) + pair(1, utf16("PROXY")) + pair(0, "");
    const std::size_t head = 48;
    std::string message("NTLMSSP\0", 8);
    message += le32(2);                                                 // type 2
    message += le16(target.size()) + le16(target.size()) + le32(head);  // target name
    std::uint32_t asked = 0;
    for (int i = 0; i < 4 && negotiate.size() >= 16; ++i)
        asked |= std::uint32_t(static_cast<unsigned char>(negotiate[12 + i])) << (8 * i);
    // Unicode, target, NTLM, always sign, domain, extended security, target
    // information; and of what was asked: sign, seal, 128 and 56 bits, key exchange.
    message += le32(0x00898205u | (asked & 0xe0000030u));
    message += "\x01\x23\x45\x67\x89\xab\xcd\xef";                                  // the server's challenge
    message += std::string(8, '\0');                                                // context
    message += le16(info.size()) + le16(info.size()) + le32(head + target.size());  // target information
    return message + target + info;
}

// A proxy that wants a Windows login: NTLM, or Negotiate with NTLM inside
// (what a domain's proxy takes from a client without Kerberos). It records
// each request's message type and connection, and the answer (type 3).
struct WindowsLoginProxy {
    struct State {
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;
        std::string answer;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    WindowsLoginProxy(HttpServer& server, const std::string& scheme) {
        server.set_handler([state = state, scheme](const test::HttpRequest& request) -> std::optional<HttpResponse> {
            const auto authorization = request.header("Proxy-Authorization");
            const std::string prefix = scheme + " ";
            const std::string message = authorization && authorization->rfind(prefix, 0) == 0
                                            ? base64_decode(authorization->substr(prefix.size()))
                                            : "";
            const int type = ntlm_type(message);
            {
                std::lock_guard lock(state->mutex);
                state->seen.emplace_back(type, request.connection);
                if (type == 3) state->answer = message;
            }
            HttpResponse response = test::text_response(type == 3 ? "through the proxy" : "login");
            if (type != 3) {
                response.status = 407;
                response.headers.emplace_back("Proxy-Authenticate",
                                              type == 1 ? prefix + base64_encode(ntlm_challenge(message)) : scheme);
            }
            response.keep_alive = true;
            return response;
        });
    }
    std::vector<int> types() const {
        std::lock_guard lock(state->mutex);
        std::vector<int> out;
        for (const auto& [type, connection] : state->seen) out.push_back(type);
        return out;
    }
};

// An office proxy that wants a Windows login: libcurl answers the handshake
// (negotiate, challenge, answer) on the one connection it needs, with the
// user of the proxy setting. Negotiate comes through SSPI on Windows only
// (libcurl elsewhere does it with Kerberos alone).
TEST_F(HttpTest, WindowsProxyLoginRunsItsHandshakeOnOneConnection) {
    std::vector<std::string> schemes{"NTLM"};
#ifdef _WIN32
    schemes.push_back("Negotiate");
#endif
    for (const std::string& scheme : schemes) {
        SCOPED_TRACE(scheme);
        WindowsLoginProxy proxy(server_, scheme);
        set_env("http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(server_.port()));
        EXPECT_EQ(request_bytes("http://release.lumvale.invalid/builds/versions"), "through the proxy");
        test::clear_network_environment();
        EXPECT_EQ(proxy.types(), (std::vector<int>{0, 1, 3})) << "asked which logins it takes, then the handshake";
        std::lock_guard lock(proxy.state->mutex);
        ASSERT_EQ(proxy.state->seen.size(), 3u);
        EXPECT_EQ(proxy.state->seen[1].second, proxy.state->seen[2].second)
            << "the challenge and its answer on one connection";
        const std::string& answer = proxy.state->answer;
        EXPECT_TRUE(answer.find(std::string("u\0s\0e\0r\0", 8)) != std::string::npos ||
                    answer.find("user") != std::string::npos || answer.find("USER") != std::string::npos)
            << "the answer names the proxy setting's user";
    }
}

#ifdef _WIN32
// Without a user in the proxy setting, Windows answers with the login the
// program runs under (SSPI), as an office proxy expects.
TEST_F(HttpTest, WindowsProxyLoginWithoutAUserIsTheUsersOwn) {
    for (const std::string scheme : {"NTLM", "Negotiate"}) {
        SCOPED_TRACE(scheme);
        WindowsLoginProxy proxy(server_, scheme);
        set_env("http_proxy", "http://127.0.0.1:" + std::to_string(server_.port()));
        EXPECT_EQ(request_bytes("http://release.lumvale.invalid/builds/versions"), "through the proxy");
        test::clear_network_environment();
        EXPECT_EQ(proxy.types(), (std::vector<int>{0, 1, 3}));
    }
}
#endif

// Adds nothing to the fixture; the separate name puts the TLS test in a suite of its own. It
// starts its own TLS servers and uses the inherited folder for certificates and downloads.
class HttpsTest : public HttpTest {};

TEST_F(HttpsTest, CertificateIsVerifiedAgainstTheTrustedRoots) {
    // Each call makes a separate authority with a server certificate of its own. The third
    // certificate is issued for another host name and lists no addresses, so it cannot match the
    // address that the test connects to.
    const auto trusted = test::make_test_ca(dir_ / "trusted");
    const auto other = test::make_test_ca(dir_ / "other");
    const auto wrong_name = test::make_test_ca(dir_ / "wrong-name", {{"other.example"}, {}});

    HttpServer good({true, trusted.server_cert, trusted.server_key});
    good.on("/versions", test::text_response("1.0\n"));
    HttpServer mismatched({true, wrong_name.server_cert, wrong_name.server_key});
    mismatched.on("/versions", test::text_response("1.0\n"));

    // No extra trust: the test CA is unknown to the system's roots.
    EXPECT_THAT(error_of([&] { request_bytes(good.url("/versions")); }), HasSubstr("после 2 попыток"));

    // The variable changes between calls within one process and has to take effect each time, so
    // the trusted roots must not be fixed by the first request.
    set_env("CURL_CA_BUNDLE", path_to_utf8(trusted.ca_cert));
    EXPECT_EQ(request_bytes(good.url("/versions")), "1.0\n");
    download_file(good.url("/versions"), target());
    EXPECT_EQ(read_file(target()), "1.0\n");

    set_env("CURL_CA_BUNDLE", path_to_utf8(other.ca_cert));
    // The server still shows the same certificate; only the trusted authority has changed. A
    // failed verification is treated as a connection failure, hence two attempts and not an
    // immediate end.
    EXPECT_THAT(error_of([&] { request_bytes(good.url("/versions")); }), HasSubstr("после 2 попыток"));

    // Signed by a trusted CA, but for another host name.
    set_env("CURL_CA_BUNDLE", path_to_utf8(wrong_name.ca_cert));
    EXPECT_THAT(error_of([&] { request_bytes(mismatched.url("/versions")); }), HasSubstr("после 2 попыток"));
    // The handshake fails before any HTTP is sent, so the server has no request to record. For the
    // same reason the count below is 2: the two calls made while the right authority was trusted.
    EXPECT_EQ(mismatched.count("/versions"), 0u);
    EXPECT_EQ(good.count("/versions"), 2u);
}

}  // namespace
}  // namespace lumvale
