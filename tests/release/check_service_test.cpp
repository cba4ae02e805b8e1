// --check and --selftest of the program, as the demo build has them (the
// program's own code with the development key set, so the releases signed
// here verify whatever key set the build carries).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "release/key_chain.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "release/version_check.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, settings file and local server. SetUp signs a good version list,
// so a test that needs a bad one overrides the route afterwards.
class CheckServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef LUMVALE_DEMO_EXE
        GTEST_SKIP() << "this build has no program (LUMVALE_GUI=OFF)";
#endif
        // Network settings of the machine running the tests could otherwise steer the program's
        // requests away from the local server.
        test::clear_network_environment();
        set_env(INI_PATH_ENV, path_to_utf8(ini_));
        server_.serve_directory(dir_ / "site");
        const auto list = dir_ / "site" / "builds" / "versions";
        test::write_file(list, "1.0\n1.1\n");
        // The signature covers the file's content, so the list has to be written before this call.
        signing::write_signature_file(
            signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem"), list,
            "versions");
    }
    // The variable belongs to the whole test process and would otherwise reach later tests.
    void TearDown() override { set_env(INI_PATH_ENV, std::nullopt); }

    int run(const std::vector<std::string>& args) {
#ifdef LUMVALE_DEMO_EXE
        return test::run_child(LUMVALE_DEMO_EXE, args, {{}, "/dev/null", "/dev/null"});
#else
        // Needed only to compile: without the program SetUp has skipped the test before its body
        // could call this.
        return -1;
#endif
    }

    test::TempDir dir_;
    // Must stay below dir_, from which it is built, because members are initialised in declaration
    // order. SetUp does not create "home", so --check has to cope with a missing folder.
    fs::path ini_ = dir_ / "home" / "lumvale_updater.ini";
    test::HttpServer server_;
};

TEST_F(CheckServiceTest, SelftestNeedsNoNetwork) {
    set_env("http_proxy", "http://127.0.0.1:" + std::to_string(test::unused_port()));
    set_env("https_proxy", "http://127.0.0.1:" + std::to_string(test::unused_port()));
    EXPECT_EQ(run({"--selftest"}), 0);
    test::clear_network_environment();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(ini_));
}

TEST_F(CheckServiceTest, CheckRecordsTheNewestVersion) {
    EXPECT_EQ(run({"--check", "--versions-url", server_.url("/builds/versions")}), 0);
    EXPECT_EQ(test::read_file(ini_), "[LUMVALE]\nlv_latest_version = 1.1\n\n");
}

TEST_F(CheckServiceTest, CheckFailsWithOneAndWritesNothing) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.0\n";
    test::write_file(ini_, settings);
    // The signature on the server still belongs to "1.0\n1.1\n", so the list is refused although
    // it is well formed and names a newer version.
    server_.on("/builds/versions", test::text_response("1.0\n2.0\n"));  // not what was signed
    EXPECT_EQ(run({"--check", "--versions-url", server_.url("/builds/versions")}), 1);
    EXPECT_EQ(run({"--check", "--versions-url", server_.url("/missing/versions")}), 1);
    EXPECT_EQ(test::read_file(ini_), settings);
}

// The game waits for --check: a server trickling 1 B/s (its answer would take
// half an hour) ends the service with 1 by the check's deadline.
TEST_F(CheckServiceTest, CheckEndsByItsDeadlineWhenTheServerTrickles) {
    const std::string settings = "[LUMVALE]\nlv_version = 1.0\n";
    test::write_file(ini_, settings);
    test::HttpResponse trickle = test::text_response(std::string(2000, '#'));
    trickle.drip = std::chrono::milliseconds(1000);
    server_.on("/builds/versions", trickle);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--check", "--versions-url", server_.url("/builds/versions")}), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(3 * CHECK_DEADLINE));
    EXPECT_EQ(test::read_file(ini_), settings);
}

// A failed check says why on standard error, in Russian, and leaves the
// full text in the failure log of the game folder.
TEST_F(CheckServiceTest, CheckFailureIsPrintedAndLogged) {
#ifdef LUMVALE_DEMO_EXE
    const fs::path game = dir_ / "game";
    fs::create_directories(game);
    struct Case {
        std::string url;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/versions",
         "Нет соединения с сервером обновлений."},
        {server_.url("/missing/versions"), "Выпуск перевода не найден на сервере обновлений."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const fs::path err = dir_ / "err.txt";
        EXPECT_EQ(
            test::run_child(LUMVALE_DEMO_EXE, {"--check", "--versions-url", c.url, "--install-dir", path_to_utf8(game)},
                            {{}, "/dev/null", err}),
            1);
        const std::string printed = test::read_file(err);
        EXPECT_EQ(printed.rfind("lumvale-updater: ошибка: " + c.reason, 0), 0u) << printed;
        EXPECT_NE(printed.find(c.url), std::string::npos) << printed;  // the details below the reason
        const std::string log = test::read_file(game / "lumvale_update" / "errors.log");
        EXPECT_NE(log.find("--check: " + c.reason), std::string::npos) << log;
    }
#endif
}

TEST_F(CheckServiceTest, CheckHonoursTheGamesSwitchWithNoNetworkAtAll) {
    const std::string settings = "[LUMVALE]\nlv_disable_update_checks = \"1\"\nlv_version = 1.0\n";
    test::write_file(ini_, settings);
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/versions";
    // With nothing listening at this address, exit code 0 shows that no download was needed. The
    // run after it uses the live server, whose request log would show an attempt.
    EXPECT_EQ(run({"--check", "--versions-url", unreachable}), 0);
    EXPECT_EQ(run({"--check", "--versions-url", server_.url("/builds/versions")}), 0);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(test::read_file(ini_), settings);
}

// A list signed by a successor of the built-in key: the program fetches the
// statements from its base URL and keeps them for the next run.
TEST_F(CheckServiceTest, CheckTakesAListSignedByAChainedSuccessor) {
    const auto release = signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    const auto successor = signing::SigningKey::generate();
    const KeyStatement statement =
        signing::sign_key_statement(release, KeyStatement::Kind::Successor, successor.public_key());
    signing::write_signature_file(successor, dir_ / "site" / "builds" / "versions", "versions");
    const std::vector<std::string> args = {"--check", "--versions-url", server_.url("/builds/versions"), "--base-url",
                                           server_.url("/builds/")};
    const fs::path cache = ini_.parent_path() / KEY_CACHE_NAME;

    EXPECT_EQ(run(args), 1);  // no statement yet
    test::write_file(dir_ / "site" / "builds" / KEYS_FILE_NAME, statement_line(statement) + "\n");
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(parse_key_statements(test::read_file(cache)), std::vector<KeyStatement>{statement});
    EXPECT_EQ(test::read_file(ini_), "[LUMVALE]\nlv_latest_version = 1.1\n\n");
    // The next run needs no file on the server.
    fs::remove(dir_ / "site" / "builds" / KEYS_FILE_NAME);
    EXPECT_EQ(run(args), 0);
}

}  // namespace
}  // namespace lumvale
