// check_latest against a real server and a real settings file.
#include "release/version_check.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "release/versions.h"
#include "settings/settings.h"
#include "support/http_server.h"
#include "support/unanswered_dns.h"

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
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced), std::make_pair(std::string("1.3"), std::string("1.2")));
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
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced), std::make_pair(std::string("1.1"), std::string("2.0")));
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
    EXPECT_THROW(check_latest(unreachable, CheckKind::Forced), Error);
    // A signed but empty list.
    server_.clear_routes();
    publish_versions("# nothing yet\n");
    EXPECT_THROW(check_latest(versions_url(), CheckKind::Forced), Error);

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
        EXPECT_THAT(error.what(),
                    testing::StartsWith("Не удалось загрузить " + url + " после 2 попыток: Ошибка HTTP 503"));
    }
    EXPECT_EQ(server_.count("/builds/versions"), 2u);
    EXPECT_EQ(ini_text(), settings);
}

// The game starts only after this check: a name server that never answers,
// a server that accepts and says nothing, and one that trickles its answer
// (20 B/s, 1 B/s) all end the check by its deadline, with nothing written.
// Each fault lasts far longer than the deadline.
TEST_F(VersionCheckTest, UnforcedCheckEndsByItsDeadlineWhateverTheNetworkDoes) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.1\nlv_latest_version = 1.1\n";
    publish_versions("1.1\n1.2\n");
    const std::string list(2000, '#');  // comment lines the trickle never gets through

    test::HttpResponse silent = test::text_response(list);
    silent.header_delay = std::chrono::seconds(120);
    test::HttpResponse trickle_20 = test::text_response(list);
    trickle_20.drip = std::chrono::milliseconds(50);
    test::HttpResponse trickle_1 = test::text_response(list);
    trickle_1.drip = std::chrono::milliseconds(1000);
    test::HttpResponse signature_trickle = test::text_response(std::string(64, 's'));
    signature_trickle.drip = std::chrono::milliseconds(1000);
    server_.on("/silent/versions", silent);
    server_.on("/20/versions", trickle_20);
    server_.on("/1/versions", trickle_1);
    // The list arrives at once, its signature at 1 B/s: one deadline for both.
    server_.on("/sig/versions", test::text_response("1.1\n1.2\n"));
    server_.on("/sig/versions.sig", signature_trickle);

    std::optional<test::UnansweredDns> dns;
    if (test::unanswered_dns_available()) dns.emplace();
    struct Case {
        std::string name;
        std::string url;
    };
    std::vector<Case> cases = {{"silent server", server_.url("/silent/versions")},
                               {"20 B/s", server_.url("/20/versions")},
                               {"1 B/s", server_.url("/1/versions")},
                               {"signature at 1 B/s", server_.url("/sig/versions")}};
    if (dns) {
        cases.insert(cases.begin(), {"unanswered name", "http://release" + std::string(test::UNANSWERED_DNS_SUFFIX) +
                                                            ":" + std::to_string(server_.port()) + "/builds/versions"});
    } else {
        std::cout << "the unanswered name case is skipped: no resolver hook on this system\n";
    }
    const auto bound = std::chrono::duration<double>(3 * CHECK_DEADLINE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(ini_, settings);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(check_latest(c.url), Error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_EQ(ini_text(), settings);
        if (c.name == "unanswered name") {
            EXPECT_GE(dns->queries(), 1);
            // The check has ended while its name is still unresolved: no
            // clean-up waited for the resolver.
            EXPECT_GE(test::UnansweredDns::pending(), 1);
        }
    }
}

TEST(IsNewerTest, PaddedComparison) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"1.10", "1.9", true}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.2.1", "1.2", true},
        {"1.2", "1.2", false}, {"abc", "0", false},     {"1", "abc", true},      {"0.0.1", "", true},
    };
    for (const auto& [remote, local, expected] : cases) {
        EXPECT_EQ(is_newer(remote, local), expected) << remote << " vs " << local;
    }
}

}  // namespace
}  // namespace lumvale

namespace lumvale {
namespace {

// A list as the publisher stamps it.
std::string stamped(std::uint64_t serial, const std::string& versions,
                    const std::string& expires = "2099-01-01T00:00:00Z") {
    return "# list-serial: " + std::to_string(serial) + "\n# list-expires: " + expires + "\n" + versions;
}

// A replayed or rewritten list from the same server is refused, writes
// nothing, and leaves the newest version known as it was; lists without a
// serial pass only until one with a serial has verified.
TEST_F(VersionCheckTest, AListOlderThanOneVerifiedIsRefused) {
    struct Step {
        std::string list;
        std::optional<std::string> newest;  // nothing: refused
    };
    const std::vector<Step> steps = {
        {"1.0\n", "1.0"},  // no serial yet: as ever
        {"1.0\n1.1\n", "1.1"},
        {stamped(5, "1.0\n1.1\n1.2\n"), "1.2"},
        {stamped(5, "1.0\n1.1\n1.2\n"), "1.2"},    // the same list again
        {stamped(4, "1.0\n1.1\n"), std::nullopt},  // lower serial
        {stamped(5, "1.0\n1.1\n"), std::nullopt},  // same serial, other content
        {"1.0\n1.1\n1.2\n1.3\n", std::nullopt},    // no serial once one was seen
        {stamped(6, "1.0\n1.1\n1.2\n1.3\n"), "1.3"},
        {stamped(5, "1.0\n1.1\n1.2\n"), std::nullopt},
    };
    std::string newest_known = "0";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.list);
        publish_versions(step.list);
        if (step.newest) {
            EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced).second, *step.newest);
            newest_known = *step.newest;
        } else {
            EXPECT_THROW(check_latest(versions_url(), CheckKind::Forced), ListRefused);
        }
        EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), newest_known);
    }
    // The record is per server: another versions URL starts afresh.
    publish_versions("1.0\n");
    server_.on("/other/versions", test::text_response("1.0\n"));
    server_.on("/other/versions.sig", test::text_response(test::read_file(dir_ / "site/builds/versions.sig")));
    const std::string other = server_.url("/other/versions");
    EXPECT_EQ(check_latest(other, CheckKind::Forced).second, "1.0");
    EXPECT_EQ(read_list_record(list_record_path(), versions_url())->serial, 6u);
    EXPECT_FALSE(read_list_record(list_record_path(), other));
}

// A stale list still serves and says so; a clock wrong by a day neither
// makes a fresh list stale nor hides one long out of date.
TEST_F(VersionCheckTest, AStaleListServesWithANotice) {
    const std::int64_t expires = *parse_list_time("2027-01-10T00:00:00Z");
    struct Case {
        const char* name;
        std::int64_t now;
        bool stale;
    };
    const Case cases[] = {
        {"before the expiry", expires - 86400, false},
        {"a day after it (a clock a day fast)", expires + 86400, false},
        {"a week after it", expires + 7 * 86400, true},
    };
    std::uint64_t serial = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish_versions(stamped(++serial, "1.0\n1.4\n", "2027-01-10T00:00:00Z"));
        std::string notice = "unset";
        ListTrust trust;
        trust.stale_notice = &notice;
        trust.now = c.now;
        EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced, nullptr, trust).second, "1.4");
        EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.4");
        if (c.stale) {
            EXPECT_THAT(notice, ::testing::HasSubstr("Список версий на сервере обновлений устарел"));
            EXPECT_THAT(notice, ::testing::HasSubstr("2027-01-10"));
        } else {
            EXPECT_EQ(notice, "");
        }
    }
    // The system clock: a list that expired in 2001 is stale today.
    publish_versions(stamped(++serial, "1.0\n", "2001-01-01T00:00:00Z"));
    std::string notice;
    ListTrust trust;
    trust.stale_notice = &notice;
    check_latest(versions_url(), CheckKind::Forced, nullptr, trust);
    EXPECT_THAT(notice, ::testing::HasSubstr("2001-01-01"));
}

// An elevated run takes no floor from the user's record (which anyone
// running as the user may have written) and writes none into it.
TEST_F(VersionCheckTest, AnElevatedRunNeitherTrustsNorWritesTheUsersRecord) {
    publish_versions(stamped(50, "1.0\n1.1\n"));
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced).second, "1.1");
    const std::string record = test::read_file(list_record_path());
    publish_versions(stamped(40, "1.0\n"));
    EXPECT_THROW(check_latest(versions_url(), CheckKind::Forced), ListRefused);

    ListTrust elevated;
    elevated.elevated = true;
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced, nullptr, elevated).second, "1.0");
    publish_versions(stamped(60, "1.0\n1.2\n"));
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced, nullptr, elevated).second, "1.2");
    EXPECT_EQ(test::read_file(list_record_path()), record);
}

// A record that cannot be read protects nothing but blocks nothing either.
TEST_F(VersionCheckTest, AnUnreadableRecordIsNoFloor) {
    test::write_file(list_record_path(), "garbage\n5 short " + versions_url() + "\n");
    publish_versions(stamped(3, "1.0\n"));
    EXPECT_EQ(check_latest(versions_url(), CheckKind::Forced).second, "1.0");
    EXPECT_EQ(read_list_record(list_record_path(), versions_url())->serial, 3u);
}

// The mirrors of each accepted list are recorded per server for the runs
// that download without the list; a list naming none clears them, a refused
// list changes nothing, and an elevated run answers them without a record.
TEST_F(VersionCheckTest, RecordsTheMirrorsOfTheAcceptedList) {
    const std::string other = "http://127.0.0.1:1/other/versions";
    test::write_file(mirror_record_path(), "https://kept.example/ " + other + "\n");
    publish_versions(stamped(5, "# list-mirror: https://a.example/\n# list-mirror: https://b.example/\n1.0\n"));
    std::vector<std::string> mirrors;
    ListTrust trust;
    trust.mirrors = &mirrors;
    check_latest(versions_url(), CheckKind::Forced, nullptr, trust);
    const std::vector<std::string> named = {"https://a.example/", "https://b.example/"};
    EXPECT_EQ(mirrors, named);
    EXPECT_EQ(remembered_mirrors(versions_url()), named);
    EXPECT_EQ(remembered_mirrors(other), std::vector<std::string>{"https://kept.example/"});

    publish_versions(stamped(4, "1.0\n"));
    EXPECT_THROW(check_latest(versions_url(), CheckKind::Forced), ListRefused);
    EXPECT_EQ(remembered_mirrors(versions_url()), named);

    ListTrust elevated;
    elevated.elevated = true;
    elevated.mirrors = &mirrors;
    publish_versions(stamped(6, "# list-mirror: https://c.example/\n1.0\n"));
    check_latest(versions_url(), CheckKind::Forced, nullptr, elevated);
    EXPECT_EQ(mirrors, std::vector<std::string>{"https://c.example/"});
    EXPECT_EQ(remembered_mirrors(versions_url()), named);

    publish_versions(stamped(7, "1.0\n"));
    check_latest(versions_url(), CheckKind::Forced, nullptr, trust);
    EXPECT_TRUE(mirrors.empty());
    EXPECT_TRUE(remembered_mirrors(versions_url()).empty());
    EXPECT_EQ(remembered_mirrors(other), std::vector<std::string>{"https://kept.example/"});
}

}  // namespace
}  // namespace lumvale
