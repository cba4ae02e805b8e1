// A new patcher build goes into the agent folder's bin/<platform id>/ only
// when verified, and the pin elevated runs check then comes from its signed
// statement, never from the file.
#include <gtest/gtest.h>

#include "agent/agent_files.h"
#include "engine/patcher_update.h"
#include "platform/digest.h"
#include "release/build_test_util.h"
#include "release/release_test_util.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

const std::string OLD_PATCHER = test::pattern_bytes(40000, 1);
const std::string NEW_PATCHER = test::pattern_bytes(45000, 2);

class PatcherUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(site_ / "builds");
        server_.serve_directory(site_);
        test::write_file(patcher(), OLD_PATCHER);
        record_patcher(game_, patcher());
    }
    fs::path patcher() const { return patcher_file(game_, Platform::Windows); }
    std::string pin() const { return test::read_file(patcher_record_path(game_)); }
    PatcherUpdateResult update(bool elevated = false) {
        return update_patcher_build(game_, server_.url("/builds/"), Platform::Windows, elevated);
    }

    test::TempDir dir_;
    test::ScopedEnv tmpdir_{"TMPDIR", path_to_utf8(dir_ / "tmp")};
    fs::path game_ = dir_ / "game";
    fs::path site_ = dir_ / "site";
    test::HttpServer server_;
};

TEST_F(PatcherUpdate, AVerifiedBuildReplacesThePatcherAndItsStatementGivesThePin) {
    EXPECT_EQ(update().updated_to, std::nullopt);  // none published
    const BuildStatement statement =
        test::publish_build(site_ / "builds", BuildKind::Patcher, "win", 3, NEW_PATCHER, "Datamend.exe");
    EXPECT_EQ(update().updated_to, 3u);
    EXPECT_EQ(test::read_file(patcher()), NEW_PATCHER);
    EXPECT_EQ(pin(), hex_encode(statement.sha256) + "\n");
    EXPECT_EQ(installed_patcher_build(game_, Platform::Windows), statement);
    EXPECT_NO_THROW(pin_recorded_patcher(game_, patcher()));
    // The same build again: nothing fetched.
    server_.clear_requests();
    EXPECT_EQ(update().updated_to, std::nullopt);
    EXPECT_EQ(server_.count("/builds/" + build_file_path(statement)), 0u);

    // The file changed behind the program's back: an install pins the
    // statement's digest, not the file's, and the elevated check refuses it.
    test::write_file(patcher(), "a patcher from anywhere");
    pin_patcher_after_install(game_, patcher(), Platform::Windows);
    EXPECT_EQ(pin(), hex_encode(statement.sha256) + "\n");
    EXPECT_THROW(pin_recorded_patcher(game_, patcher()), Error);
}

TEST_F(PatcherUpdate, WhatIsNotExactlyTheSignedBuildChangesNothing) {
    const std::string pinned = pin();
    const struct {
        const char* name;
        std::string file;     // the statement's file name
        std::string context;  // signed under (empty: its own)
        bool tamper;          // the served bytes differ from the statement
    } cases[] = {
        {"another file name", "Other.exe", "", false},
        {"the program's context", "Datamend.exe", "program-build/windows", false},
        {"another system's context", "Datamend.exe", "patcher-build/mac", false},
        {"bytes that differ", "Datamend.exe", "", true},
    };
    std::uint64_t build = 4;
    for (const auto& c : cases) {
        const BuildStatement statement =
            test::publish_build(site_ / "builds", BuildKind::Patcher, "win", build++, NEW_PATCHER, c.file, c.context);
        if (c.tamper) test::write_file(site_ / "builds" / build_file_path(statement), OLD_PATCHER + "x");
        const PatcherUpdateResult result = update();
        EXPECT_EQ(result.updated_to, std::nullopt) << c.name;
        EXPECT_FALSE(result.failure.empty()) << c.name;
        EXPECT_EQ(test::read_file(patcher()), OLD_PATCHER) << c.name;
        EXPECT_EQ(pin(), pinned) << c.name;
        EXPECT_EQ(installed_patcher_build(game_, Platform::Windows), std::nullopt) << c.name;
    }
    // An elevated run asks nothing.
    test::publish_build(site_ / "builds", BuildKind::Patcher, "win", build, NEW_PATCHER, "Datamend.exe");
    server_.clear_requests();
    EXPECT_EQ(update(true).updated_to, std::nullopt);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(test::read_file(patcher()), OLD_PATCHER);
}

}  // namespace
}  // namespace lumvale
