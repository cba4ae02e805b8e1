// Finding and staging a new build: only a signed statement above the
// running build counts, and only bytes that match it, held in a folder of
// this run, that pass their own self-test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/self_update.h"
#include "engine/staging.h"
#include "platform/platform.h"
#include "release/build_test_util.h"
#include "release/release_test_util.h"
#include "release/signatures.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

// Each test publishes builds into a folder that a local HTTP server serves, then has
// find_newer_build or stage_verified_build fetch them from there as a real run would. The fixture
// points TMPDIR at a folder of its own, so staging folders land where staged_folders can look for
// them. Lookup is tested on build numbers, platforms and signatures. Staging is tested on the
// served bytes, the lifetime and rights of the folder, and the self-test.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        test::clear_network_environment();
        fs::create_directories(site_ / "builds");
        // TMPDIR already names this folder, but nothing has created it yet; staged_folders would
        // throw on a missing directory.
        fs::create_directories(temp_);
        server_.serve_directory(site_);
    }

    std::string base() const { return server_.url("/builds/"); }
    BuildCheck check(std::uint64_t current, const std::string& platform = "linux") const {
        BuildCheck c;
        c.base_url = base();
        c.platform = platform;
        c.current = current;
        return c;
    }
    // Looks only at direct children of temp_ whose names start with STAGING_PREFIX, so other
    // temporary files don't count as leftovers.
    std::vector<fs::path> staged_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_))
            if (entry.path().filename().string().rfind(STAGING_PREFIX, 0) == 0) found.push_back(entry.path());
        return found;
    }

    // The order of these members matters: site_ and temp_ are built from dir_, and tmpdir_ from
    // temp_. Destruction runs in reverse, so the server goes first and dir_ last.
    test::TempDir dir_;
    fs::path site_ = dir_ / "site";
    fs::path temp_ = dir_ / "tmp";
    test::ScopedEnv tmpdir_{"TMPDIR", path_to_utf8(temp_)};
    test::HttpServer server_;
};

TEST_F(SelfUpdate, FindsOnlyAHigherBuildForThisSystem) {
    // No statement at all: the server publishes no build.
    EXPECT_EQ(find_newer_build(check(1)), std::nullopt);
    const BuildStatement published =
        test::publish_build(site_ / "builds", BuildKind::Program, "linux", 5, test::pattern_bytes(3000));
    // The published number must be strictly higher: with build 5 published, a run at 4 finds it,
    // while a run at 5 gets nothing.
    const struct {
        std::uint64_t current;
        bool found;
    } cases[] = {{0, true}, {4, true}, {5, false}, {6, false}, {1000, false}};
    for (const auto& c : cases) {
        const std::optional<BuildStatement> found = find_newer_build(check(c.current));
        EXPECT_EQ(found.has_value(), c.found) << "running build " << c.current;
        if (found) {
            EXPECT_EQ(*found, published);
        }
    }
    // A build for another system only.
    EXPECT_EQ(find_newer_build(check(1, "windows")), std::nullopt);
    // Build 9 is above the running build 1, so its number alone would pass; the last argument
    // names linux for a windows build, and that must throw instead of reading as "no build".
    test::publish_build(site_ / "builds", BuildKind::Program, "windows", 9, "exe", "lumvale-updater.exe",
                        "program-build/linux");
    EXPECT_THROW(find_newer_build(check(1, "windows")), SignatureError);
    // A forged statement is never taken for "no build".
    test::write_file(site_ / "builds/program/linux/build.txt.sig", std::string(64, 'x'));
    EXPECT_THROW(find_newer_build(check(1)), SignatureError);
}

TEST_F(SelfUpdate, RefusesBytesThatDifferFromTheStatement) {
    const std::string bytes = test::pattern_bytes(200000, 7);
    const BuildStatement statement = test::publish_build(site_ / "builds", BuildKind::Program, "linux", 2, bytes);
    const std::string path = "/builds/" + build_file_path(statement);
    std::string flipped = bytes;
    // Flipping the lowest bit always changes the byte and keeps the length at 200000, so a size
    // check alone can't catch this case.
    flipped[100000] ^= 1;
    const struct {
        const char* name;
        std::string served;
    } cases[] = {
        {"one byte changed", flipped},
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"one byte more", bytes + "x"},
        {"a far larger file", bytes + test::pattern_bytes(3 * test::MiB)},
    };
    for (const auto& c : cases) {
        server_.on(path, test::text_response(c.served));
        StageOptions options;
        // Pattern bytes are no runnable program; with the self-test off, the comparison with the
        // statement is what decides.
        options.selftest = false;
        EXPECT_THROW(stage_verified_build(base(), statement, options), IntegrityError) << c.name;
        // Checked after each case, so a folder left behind is reported under the case that left
        // it.
        EXPECT_TRUE(staged_folders().empty()) << c.name;
    }
}

TEST_F(SelfUpdate, StagesTheVerifiedBuildInAPrivateFolderHeldUntilItGoes) {
    const std::string bytes = test::pattern_bytes(50000, 9);
    const BuildStatement statement =
        test::publish_build(site_ / "builds", BuildKind::Patcher, "win", 3, bytes, "Datamend.exe");
    StageOptions options;
    options.selftest = false;
    // Declared outside the block so the path can still be checked once the staged build is
    // destroyed.
    fs::path folder;
    {
        const auto staged = stage_verified_build(base(), statement, options);
        folder = staged->folder();
        EXPECT_EQ(staged->statement(), statement);
        EXPECT_EQ(test::read_file(staged->executable()), bytes);
        EXPECT_EQ(staged->executable().parent_path(), folder);
        EXPECT_EQ(folder.parent_path(), temp_);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file type bits; 0700 leaves the folder to its owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(staged->executable().c_str(), &info), 0);
        EXPECT_NE(info.st_mode & S_IXUSR, 0u);
        EXPECT_EQ(staged->held().size(), bytes.size());
    }
    // Destroying the staged build at the end of the block removes its folder.
    EXPECT_FALSE(fs::exists(folder));

    // An elevated run stages inside the game folder's agent folder.
    const fs::path game = dir_ / "game";
    fs::create_directories(game);
    options.elevated_game_dir = game;
    // This build stays alive to the end of the test, so the empty temp_ below shows that nothing
    // was staged there, not that it was cleaned up.
    const auto staged = stage_verified_build(base(), statement, options);
    EXPECT_EQ(staged->folder().parent_path(), game / "lumvale_update");
    EXPECT_TRUE(staged_folders().empty());
}

TEST_F(SelfUpdate, ABuildCountsOnlyWhenItPassesItsOwnSelfTest) {
#if !defined(LUMVALE_DEMO_EXE) || !defined(LUMVALE_STAND_IN_PATCHER)
    GTEST_SKIP() << "needs the demo build and the stand-in patcher";
#else
    // The demo build passes its self-test; the stand-in patcher knows no
    // --selftest and fails it.
    const BuildStatement good =
        test::publish_build(site_ / "builds", BuildKind::Program, "linux", 2, test::read_file(LUMVALE_DEMO_EXE));
    {
        // Default options leave the self-test on, which the failing build below depends on.
        const auto staged = stage_verified_build(base(), good);
        EXPECT_EQ(staged->statement().build, 2u);
    }
    const BuildStatement bad = test::publish_build(site_ / "builds", BuildKind::Program, "linux", 3,
                                                   test::read_file(LUMVALE_STAND_IN_PATCHER));
    // The IntegrityError handler comes first, so a byte mismatch is reported as such and doesn't
    // reach the message check.
    try {
        stage_verified_build(base(), bad);
        ADD_FAILURE() << "a build that fails its self-test was staged";
    } catch (const IntegrityError&) {
        ADD_FAILURE() << "the bytes matched";
    } catch (const Error& error) {
        // The word looked for in the message ties the failure to the self-test rather than to some
        // other Error, such as a failed download.
        EXPECT_NE(std::string(error.what()).find("самопроверку"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(staged_folders().empty());
#endif
}

}  // namespace
}  // namespace lumvale
