// The order of the servers a release file is taken from, and which failures
// move on to the next one.
#include "release/release_servers.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "release/http.h"
#include "release/signatures.h"
#include "settings/product.h"

namespace lumvale {
namespace {

// A mirror never lowers the scheme of the main server, and the main server
// is not asked twice.
TEST(ReleaseServers, UsableMirrors) {
    const std::vector<std::string> named = {"http://plain.example/", "https://a.example/builds",
                                            "https://main.example/builds//", "ftp://f.example/",
                                            "https://a.example/builds"};
    EXPECT_EQ(usable_mirrors(named, "https://main.example/builds/"),
              std::vector<std::string>{"https://a.example/builds"});
    EXPECT_EQ(usable_mirrors(named, "HTTP://main.example/builds/"),
              (std::vector<std::string>{"http://plain.example/", "https://a.example/builds",
                                        "https://main.example/builds//"}));
}

// Each server is asked in order until one gives the file; a failure of the
// server's moves on, any other ends the fetch at once; when all fail the
// main server's failure is the one that passes on.
TEST(ReleaseServers, FetchTriesTheServersInOrder) {
    const ReleaseServers servers{"https://main.example/builds/", {"https://one.example/", "https://two.example/r/"}};
    const struct Case {
        const char* name;
        std::function<void()> failure;  // of every server but the last
        bool moves_on;
    } cases[] = {
        {"404", [] { throw HttpStatusError(404, "HTTP 404"); }, true},
        {"410", [] { throw HttpStatusError(410, "HTTP 410"); }, true},
        {"501", [] { throw HttpStatusError(501, "HTTP 501"); }, true},
        {"503", [] { throw HttpStatusError(503, "HTTP 503"); }, true},
        {"no connection", [] { throw TransferError(TransferCause::NoConnection, "refused"); }, true},
        {"cut", [] { throw TransferError(TransferCause::ConnectionCut, "reset"); }, true},
        {"time-out", [] { throw TransferError(TransferCause::Timeout, "silent"); }, true},
        {"certificate", [] { throw TransferError(TransferCause::Certificate, "cert"); }, true},
        {"forged", [] { throw SignatureError("guard: signature rejected"); }, true},
        {"403", [] { throw HttpStatusError(403, "HTTP 403"); }, false},
        {"disk", [] { throw TransferError(TransferCause::Disk, "full"); }, false},
        {"proxy unreachable", [] { throw TransferError(TransferCause::ProxyUnreachable, "proxy"); }, false},
        {"proxy refused", [] { throw HttpStatusError(407, "407", {}, {}, TransferCause::ProxyRefused); }, false},
        {"cancel", [] { throw UpdateCancelled(); }, false},
        {"a failure of the caller's", [] { throw Error("Недостаточно места"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        std::vector<std::string> told;
        auto fetch = [&](const std::string& url) {
            asked.push_back(url);
            if (url.rfind("https://two.example/", 0) != 0) c.failure();
        };
        auto on_next = [&](const std::exception&, const std::string& next) { told.push_back(next); };
        if (c.moves_on) {
            EXPECT_EQ(fetch_release_file(servers, "1.2", "patch.zip", fetch, on_next), "https://two.example/r/");
            EXPECT_EQ(asked, (std::vector<std::string>{"https://main.example/builds/1.2/patch.zip",
                                                       "https://one.example/1.2/patch.zip",
                                                       "https://two.example/r/1.2/patch.zip"}));
            EXPECT_EQ(told, (std::vector<std::string>{"https://one.example/", "https://two.example/r/"}));
        } else {
            EXPECT_ANY_THROW(fetch_release_file(servers, "1.2", "patch.zip", fetch, on_next));
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_TRUE(told.empty());
        }
    }

    // All fail: the main server's failure, whatever the mirrors said.
    int calls = 0;
    try {
        fetch_release_file(servers, "1.2", "patch.zip", [&](const std::string& url) {
            ++calls;
            if (url.rfind("https://main.example/", 0) == 0) throw HttpStatusError(404, "main 404");
            throw SignatureError("guard: signature rejected");
        });
        ADD_FAILURE() << "no failure";
    } catch (const HttpStatusError& error) {
        EXPECT_STREQ(error.what(), "main 404");
    }
    EXPECT_EQ(calls, 3);

    // No mirrors: the main server alone, as ever.
    calls = 0;
    EXPECT_THROW(fetch_release_file(ReleaseServers{"https://main.example/", {}}, "1.2", "patch.zip",
                                    [&](const std::string&) {
                                        ++calls;
                                        throw HttpStatusError(404, "main 404");
                                    }),
                 HttpStatusError);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lumvale
