// An archive checked and unpacked through one handle, with real signed ZIP
// files: what is unpacked is what was verified, whatever lies at the
// archive's path after the check.
#include "release/verified_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "release/release_test_util.h"
#include "release/signatures.h"
#include "release/signing.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

// Each table case rebuilds a signed archive, disturbs its path before or after the check, then
// constructs the held archive and unpacks through it. The outcome is either the genuine files or
// an error with no output directory. The signing key is read from its fixture on first use and
// kept in a function static. A last step unpacks with no held archive, to show that the path alone
// then decides.
const signing::SigningKey& key() {
    static const signing::SigningKey loaded =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    return loaded;
}

TEST(VerifiedArchive, UnpacksWhatWasVerifiedOrRefuses) {
    test::TempDir dir;
    const fs::path genuine = dir.path / "genuine.zip", forged = dir.path / "forged.zip";
    test::write_zip_with_libarchive(genuine, {{"patch/ru_data.json", "{\"ru\": true}\n"}, {"patch/a.txt", "a\n"}});
    // Shares one name with the genuine archive and adds another, so both replaced contents and an
    // extra file would show in the output.
    test::write_zip_with_libarchive(forged, {{"patch/ru_data.json", "{\"forged\": 1}\n"}, {"patch/version.dll", "x"}});
    const std::string signature = signing::sign_file(key(), genuine, "1.1/patch.zip");
    const fs::path archive = dir.path / "kept" / "patch.zip";

    struct Case {
        const char* name;
        std::function<void()> before_check;  // at the archive's path, before it is opened
        std::function<void()> after_check;   // between the check and the unpacking
        const char* context;
        const char* error;  // nullptr: the genuine files are unpacked
    };
    // Copying aside and renaming puts a different file at the path; copying straight onto it would
    // rewrite the bytes of the file the handle already has open.
    const auto swap_in_forged = [&] {
        fs::copy_file(forged, archive.parent_path() / "swap", fs::copy_options::overwrite_existing);
        fs::rename(archive.parent_path() / "swap", archive);
    };
    const Case cases[] = {
        {"the signed archive", [] {}, [] {}, "1.1/patch.zip", nullptr},
        {"another archive renamed in after the check", [] {}, swap_in_forged, "1.1/patch.zip", nullptr},
        {"the archive deleted after the check", [] {}, [&] { fs::remove(archive); }, "1.1/patch.zip", nullptr},
        {"another archive renamed in before the check", swap_in_forged, [] {}, "1.1/patch.zip",
         "guard: signature rejected"},
        {"signed for another version", [] {}, [] {}, "1.0/patch.zip", "guard: signature rejected"},
        {"a link at the archive's path",
         [&] {
             // create_symlink fails on an existing path. The link leads to the correctly signed
             // file, so the refusal comes from the link itself and not from the contents.
             fs::remove(archive);
             fs::create_symlink(genuine, archive);
         },
         [] {}, "1.1/patch.zip", "Не удалось открыть"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path / "kept");
        fs::remove_all(dir.path / "out");
        fs::create_directories(archive.parent_path());
        fs::copy_file(genuine, archive);
        c.before_check();
        // Declared inside the loop so that the handle is gone before the next case removes the
        // directory.
        std::optional<VerifiedArchive> held;
        try {
            held.emplace(archive, c.context, signature);
            c.after_check();
            safe_extract(held, archive, dir.path / "out");
            EXPECT_EQ(c.error, nullptr) << "unpacked";
        } catch (const Error& error) {
            // Returns from the test on an unexpected error, before the null pointer could reach
            // find below.
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        if (c.error) {
            // Refusal must come before the output directory is created; even an empty one fails
            // the case.
            EXPECT_FALSE(fs::exists(dir.path / "out")) << "unpacked without a verified archive";
            continue;
        }
        EXPECT_EQ(test::read_file(dir.path / "out" / "patch" / "ru_data.json"), "{\"ru\": true}\n");
        EXPECT_EQ(test::read_file(dir.path / "out" / "patch" / "a.txt"), "a\n");
        EXPECT_FALSE(fs::exists(dir.path / "out" / "patch" / "version.dll"));
    }
    // Without a held archive the path is read, as the ordinary run does.
    fs::remove_all(dir.path / "out");
    std::optional<VerifiedArchive> none;
    safe_extract(none, forged, dir.path / "out");
    EXPECT_EQ(test::read_file(dir.path / "out" / "patch" / "ru_data.json"), "{\"forged\": 1}\n");
}

}  // namespace
}  // namespace lumvale
