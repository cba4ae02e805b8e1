// Program and patcher build statements: the text's rules, and the signed
// fetch that binds a statement to its kind and system.
#include <gtest/gtest.h>

#include "platform/digest.h"
#include "release/build_statement.h"
#include "release/build_test_util.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "support/http_server.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

BuildStatement sample() {
    BuildStatement s;
    s.platform = "windows";
    s.build = 12;
    s.size = 4096;
    s.sha256 = std::string(32, '\x5a');
    s.file = "lumvale-updater.exe";
    return s;
}

TEST(BuildStatement, RoundTripsThroughItsText) {
    const BuildStatement program = sample();
    EXPECT_EQ(parse_build_statement(format_build_statement(program), BuildKind::Program), program);
    BuildStatement patcher = sample();
    patcher.kind = BuildKind::Patcher;
    patcher.platform = "mac";
    patcher.file = "Datamend";
    EXPECT_EQ(parse_build_statement(format_build_statement(patcher), BuildKind::Patcher), patcher);
    // CR LF line ends as an editor may leave them.
    std::string crlf;
    for (const char c : format_build_statement(program)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_build_statement(crlf, BuildKind::Program), program);
}

TEST(BuildStatement, RefusesEveryMalformedText) {
    const std::string good = format_build_statement(sample());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string hex = hex_encode(std::string(32, '\x5a'));
    const struct {
        const char* name;
        std::string text;
        BuildKind kind;
    } cases[] = {
        {"empty", "", BuildKind::Program},
        {"a patcher statement read as a program", replaced("lumvale-program-build", "lumvale-patcher-build"),
         BuildKind::Program},
        {"a program statement read as a patcher", good, BuildKind::Patcher},
        {"unknown system", replaced("platform windows", "platform win"), BuildKind::Program},
        {"build 0", replaced("build 12", "build 0"), BuildKind::Program},
        {"build with a sign", replaced("build 12", "build -12"), BuildKind::Program},
        {"build with a leading zero", replaced("build 12", "build 012"), BuildKind::Program},
        {"build too long", replaced("build 12", "build 1234567890123456789"), BuildKind::Program},
        {"size 0", replaced("size 4096", "size 0"), BuildKind::Program},
        {"size over the limit", replaced("size 4096", "size 999999999999"), BuildKind::Program},
        {"short digest", replaced(hex, hex.substr(2)), BuildKind::Program},
        {"digest not hex", replaced(hex, "zz" + hex.substr(2)), BuildKind::Program},
        {"file in a folder", replaced("file lumvale-updater.exe", "file ../lumvale-updater.exe"), BuildKind::Program},
        {"file with a slash", replaced("file lumvale-updater.exe", "file a/b.exe"), BuildKind::Program},
        {"hidden file", replaced("file lumvale-updater.exe", "file .exe"), BuildKind::Program},
        {"missing field", replaced("size 4096\n", ""), BuildKind::Program},
        {"field twice", good + "build 13\n", BuildKind::Program},
        {"extra field", good + "url http://x/\n", BuildKind::Program},
        {"line without a value", good + "junk\n", BuildKind::Program},
    };
    for (const auto& c : cases) EXPECT_THROW(parse_build_statement(c.text, c.kind), Error) << c.name;
}

TEST(BuildStatement, ContextsOfBuildsAndReleasesNeverMeet) {
    EXPECT_EQ(build_statement_context(BuildKind::Program, "windows"), "program-build/windows");
    EXPECT_EQ(build_statement_context(BuildKind::Patcher, "win"), "patcher-build/win");
    const std::string digest = update_protocol::sha256_bytes("x");
    EXPECT_NE(update_protocol::signed_digest(build_statement_context(BuildKind::Program, "windows"), digest),
              update_protocol::signed_digest(VERSIONS_CONTEXT, digest));
    EXPECT_EQ(build_file_path(sample()), "program/windows/12/lumvale-updater.exe");
}

class BuildStatementFetch : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        server_.serve_directory(site_);
    }
    std::string base() const { return server_.url("/builds/"); }

    test::TempDir dir_;
    fs::path site_ = dir_ / "site";
    test::HttpServer server_;
};

TEST_F(BuildStatementFetch, AnswersAStatementSignedForItsKindAndSystem) {
    fs::create_directories(site_ / "builds");
    const BuildStatement program =
        test::publish_build(site_ / "builds", BuildKind::Program, "linux", 7, test::pattern_bytes(5000));
    EXPECT_EQ(update_protocol::fetch_build_statement(base(), BuildKind::Program, "linux"), program);
    const BuildStatement patcher =
        test::publish_build(site_ / "builds", BuildKind::Patcher, "win", 3, test::pattern_bytes(700), "Datamend.exe");
    EXPECT_EQ(update_protocol::fetch_build_statement(base(), BuildKind::Patcher, "win"), patcher);
}

TEST_F(BuildStatementFetch, RefusesForgedAndWrongContextStatements) {
    const fs::path builds = site_ / "builds";
    const struct {
        const char* name;
        std::string context;  // what the publisher signed the statement under
    } cases[] = {
        {"a translation release's context", "1.0/patch.zip"},
        {"the versions list's context", VERSIONS_CONTEXT},
        {"the patcher's context", "patcher-build/win"},
        {"another system's context", "program-build/windows"},
    };
    for (const auto& c : cases) {
        test::publish_build(builds, BuildKind::Program, "linux", 7, "exe", "lumvale-updater", c.context);
        EXPECT_THROW(update_protocol::fetch_build_statement(base(), BuildKind::Program, "linux"), SignatureError)
            << c.name;
    }
    // A statement changed after signing (a higher build number).
    test::publish_build(builds, BuildKind::Program, "linux", 7, "exe");
    const fs::path text = builds / build_statement_path(BuildKind::Program, "linux");
    std::string body = test::read_file(text);
    body.replace(body.find("build 7"), 7, "build 8");
    test::write_file(text, body);
    EXPECT_THROW(update_protocol::fetch_build_statement(base(), BuildKind::Program, "linux"), SignatureError);
}

TEST_F(BuildStatementFetch, RefusesAStatementForAnotherSystemSignedForThisOne) {
    // Signed under this system's context, yet saying another system: the
    // publisher's mistake is not taken on trust.
    const fs::path builds = site_ / "builds";
    test::publish_build(builds, BuildKind::Program, "windows", 7, "exe", "lumvale-updater.exe");
    fs::create_directories(builds / "program/linux");
    fs::copy_file(builds / "program/windows/build.txt", builds / "program/linux/build.txt");
    test::write_file(builds / "program/linux/build.txt.sig",
                     test::sign_text(test::read_file(builds / "program/linux/build.txt"), "program-build/linux"));
    EXPECT_THROW(update_protocol::fetch_build_statement(base(), BuildKind::Program, "linux"), SignatureError);
}

}  // namespace
}  // namespace lumvale
