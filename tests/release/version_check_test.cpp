// check_latest against a real server and a real settings file.
#include "release/version_check.h"

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "release/versions.h"
#include "settings/settings.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

using test::HttpServer;

class VersionCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        set_env(INI_PATH_ENV, path_to_utf8(ini_));
        server_.serve_directory(dir_ / "site");
    }
    void TearDown() override { set_env(INI_PATH_ENV, std::nullopt); }

    void publish_versions(const std::string& list) {
        const auto file = dir_ / "site" / "builds" / "versions";
        test::write_file(file, list);
        signing::write_signature_file(key_, file, "versions");
    }
    std::string versions_url() { return server_.url("/builds/versions"); }
    std::string ini_text() { return test::read_file(ini_); }

    signing::SigningKey key_ =
        signing::SigningKey::load(std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::TempDir dir_;
    std::filesystem::path ini_ = dir_ / "settings" / "lumvale_updater.ini";
    HttpServer server_;
};

TEST_F(VersionCheckTest, RecordsTheLastEntryAsTheNewestVersion) {
    publish_versions("1.0\n1.1\n1.2\n");
    const auto [installed, newest] = check_latest(versions_url());
    EXPECT_EQ(installed, "0");
    EXPECT_EQ(newest, "1.2");
    EXPECT_EQ(ini_text(), "[LUMVALE]\nlv_latest_version = 1.2\n\n");
    EXPECT_EQ(server_.count("/builds/versions"), 1u);
    EXPECT_EQ(server_.count("/builds/versions.sig"), 1u);
}

TEST_F(VersionCheckTest, NewestIsTheLastEntryEvenWhenOlderThanTheInstalledOne) {
    test::write_file(ini_, "[LUMVALE]\nlv_version = 1.3\n");
    publish_versions("1.1\n1.2\n");
    EXPECT_EQ(check_latest(versions_url(), true), std::make_pair(std::string("1.3"), std::string("1.2")));
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.2");
    EXPECT_FALSE(is_newer("1.2", "1.3"));
}

TEST_F(VersionCheckTest, UnforcedCheckHonoursTheGamesSwitchWithoutNetwork) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.4\nlv_disable_update_checks = 1\n";
    test::write_file(ini_, settings);
    publish_versions("1.0\n2.0\n");

    EXPECT_EQ(check_latest(versions_url()), std::make_pair(std::string("1.1"), std::string("1.4")));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(ini_text(), settings);  // nothing written

    // A forced check still asks the server and records the answer.
    EXPECT_EQ(check_latest(versions_url(), true), std::make_pair(std::string("1.1"), std::string("2.0")));
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "2.0");
    EXPECT_EQ(read_ini_value(DISABLE_CHECKS_KEY), "1");
}

TEST_F(VersionCheckTest, FailedFetchWritesNothing) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n";
    test::write_file(ini_, settings);
    publish_versions("1.1\n9.0\n");

    // A list whose signature does not match.
    server_.on("/builds/versions", test::text_response("1.1\n9.9\n"));
    EXPECT_THROW(check_latest(versions_url()), SignatureError);
    // An unreachable server.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/versions";
    EXPECT_THROW(check_latest(unreachable, true), Error);
    // A signed but empty list.
    server_.clear_routes();
    publish_versions("# nothing yet\n");
    EXPECT_THROW(check_latest(versions_url(), true), Error);

    EXPECT_EQ(ini_text(), settings);
}

// The wrapper's and the check service's check runs before the game starts:
// a server that answers "not now" with a long Retry-After is asked twice,
// a second apart at most, not waited out for minutes as the window does.
TEST_F(VersionCheckTest, UnforcedCheckDoesNotWaitOutABusyServer) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n";
    test::write_file(ini_, settings);
    publish_versions("1.1\n1.2\n");
    test::HttpResponse busy = test::text_response("busy", 503);
    busy.headers.emplace_back("Retry-After", "45");

    // The signature busy once: the retry comes after the short pause and succeeds.
    std::atomic<int> signature_requests{0};
    server_.set_handler([&](const test::HttpRequest& request) -> std::optional<test::HttpResponse> {
        if (request.path == "/builds/versions.sig" && signature_requests++ == 0) return busy;
        return std::nullopt;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check_latest(versions_url()), std::make_pair(std::string("1.1"), std::string("1.2")));
    EXPECT_EQ(server_.count("/builds/versions.sig"), 2u);
    // Well short of the 45 s the server asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // Busy for good: two attempts, the attempts message, nothing written.
    test::write_file(ini_, settings);
    server_.clear_requests();
    server_.set_handler({});
    server_.on("/builds/versions", busy);
    const std::string url = versions_url();
    try {
        check_latest(url);
        ADD_FAILURE() << "the check succeeded";
    } catch (const Error& error) {
        EXPECT_THAT(error.what(), testing::StartsWith("Не удалось загрузить " + url + " после 2 попыток: Ошибка HTTP 503"));
    }
    EXPECT_EQ(server_.count("/builds/versions"), 2u);
    EXPECT_EQ(ini_text(), settings);
}

TEST(IsNewerTest, PaddedComparison) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"1.10", "1.9", true},  {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.2.1", "1.2", true},
        {"1.2", "1.2", false},  {"abc", "0", false},     {"1", "abc", true},      {"0.0.1", "", true},
    };
    for (const auto& [remote, local, expected] : cases) {
        EXPECT_EQ(is_newer(remote, local), expected) << remote << " vs " << local;
    }
}

}  // namespace
}  // namespace lumvale
