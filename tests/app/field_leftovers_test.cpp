// Field sequences about what the game no longer has and what the
// translation leaves behind: a chapter the store removes (and brings back),
// the folders the release's extra files made, the archive and the staging
// folders that failed and killed updates leave in the user's temporary
// folder, and a release whose extra files would land on a data file. Run as
// the player meets them: the built program as real processes (field_world.h),
// the game folder checked byte for byte after every step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "field_extras.h"
#include "field_world.h"
#include "patching/translated.h"

using namespace lumvale;
using namespace lumvale::field;

namespace {

constexpr int CH4 = 3;

bool recorded(const World& w, const std::string& name) {
    for (const InstalledFile& file : read_translated_record(w.game))
        if (file.name == name) return true;
    return false;
}

// The staging folders of updates in the user's temporary folder.
std::vector<std::string> staging_folders(const World& w) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(w.tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("lumvale_update_", 0) == 0)
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that no process has (above any pid_max Linux allows).
constexpr long NO_SUCH_PROCESS = 99999999;

}  // namespace

// The store drops chapter 4's data file and changes nothing else. Whatever
// runs next (an update to a new release, a recovery, the uninstall) takes
// the chapter as absent: its backup, the older build's file, goes, nothing
// is built or put in its place, and the record forgets it. When the store
// brings it back, with a new build or with the very bytes it had, that file
// is the game's like any other: the next install translates it and keeps
// it as the backup.
TEST(FieldChapters, AChapterTheStoreRemovedStaysAwayUntilTheStoreBringsItBack) {
    enum class Next { Update, Recovery, Uninstall };
    struct Case {
        const char* label;
        Next next;
        bool new_build;  // brought back as a new build, or with the bytes it had
    };
    const Case cases[] = {
        {"an update, then a new build of the chapter", Next::Update, true},
        {"a recovery, then the chapter's own bytes back", Next::Recovery, false},
        {"the uninstall, then the chapter's own bytes back", Next::Uninstall, false},
        {"the uninstall, then a new build of the chapter", Next::Uninstall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        w.lay_down_program();
        w.update();
        ASSERT_EQ(w.translated_problems(), std::vector<std::string>{});

        w.store_remove(CH4);
        ProgramRun run;
        if (c.next == Next::Update) {
            w.publish("1.2");
            run = w.update();
        } else if (c.next == Next::Recovery) {
            run = w.recover();
        } else {
            run = w.uninstall();
        }
        EXPECT_FALSE(w.exists(TARGET_FILES[CH4]));
        EXPECT_FALSE(w.exists(BACKUP_FILES[CH4])) << "the older build's file is kept";
        if (c.next == Next::Uninstall) {
            EXPECT_EQ(w.uninstalled_problems(), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(run.showed("updated"));
            EXPECT_EQ(w.translated_problems(), std::vector<std::string>{});
            EXPECT_FALSE(recorded(w, "ch4"));
        }

        if (c.new_build) {
            w.store_new_build(CH4);
        } else {
            w.store_old_build(CH4, 1);
        }
        EXPECT_EQ(w.problems(), std::vector<std::string>{});
        if (c.next == Next::Uninstall) {
            w.lay_down_program();
            w.update();
        } else {
            w.recover();
        }
        EXPECT_EQ(w.translated_problems(), std::vector<std::string>{});
        EXPECT_TRUE(w.read(BACKUP_FILES[CH4]) == own(CH4, w.build[CH4])) << identify(CH4, w.read(BACKUP_FILES[CH4]));

        w.uninstall();
        EXPECT_EQ(w.uninstalled_problems(), std::vector<std::string>{});
    }
}

// After the last uninstall nothing the translation made is left: the
// folders its extra files made where the game had none (an empty one of
// the release's included) go, a folder the game had stays (empty or not),
// and so does one the translation made where the store has put a file of
// its own since. The archive a failed install kept in the user's temporary
// folder and the staging folder of a killed update go too; a staging
// folder whose run is still alive stays.
TEST(FieldLeftovers, TheLastUninstallLeavesNothingOfTheTranslation) {
    World w;
    // The game's own folders: one with a file, one empty.
    w.store_write(LANG_EN, game_lang("en", 1));
    fs::create_directories(w.game / "chapter1_windows/music");
    w.add_release_files({{"patch/copy/chapter3/lang/lang_ru.json", ADDED_LANG_RU},
                         {"patch/copy/chapter1/music/ru.ogg", "ru music"},
                         {"patch/copy/chapter4/fonts/ru.fnt", "ru font"},
                         {"patch/copy/chapter4/fonts/bitmap/big.fnt", "big ru font"},
                         {"patch/copy/chapter4/fonts/empty/", ""},
                         {"patch/copy/chapter3/voices/ru.ogg", "ru voice"}});
    w.lay_down_program();
    w.update();
    ASSERT_EQ(w.translated_problems(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(w.game / "chapter4_windows/fonts/empty"));
    // A folder of the translation's that the game takes up later.
    w.store_write("chapter3_windows/voices/en.ogg", "the game's voice");

    // A failed install keeps its archive; a killed one leaves its staging.
    w.publish("1.2");
    Disturbance refused;
    refused.patcher_refuses = true;
    w.update(refused);
    EXPECT_TRUE(fs::exists(w.tmp / "lumvale_download/patch.zip"));
    Disturbance kill;
    kill.kill_at = "stage:build";
    const ProgramRun killed = w.update(kill);
    ASSERT_TRUE(killed.died_at_point);
    ASSERT_EQ(staging_folders(w).size(), 1u);
    // A staging folder of a run that is still alive (this process), and one
    // whose owner is gone.
    test::write_file(w.tmp / "lumvale_update_1.2_alive" / "owner.pid", std::to_string(::getpid()));
    test::write_file(w.tmp / "lumvale_update_1.2_gone" / "owner.pid", std::to_string(NO_SUCH_PROCESS));

    const ProgramRun run = w.uninstall();
    EXPECT_TRUE(run.showed("box-information")) << "the uninstall reported problems";
    EXPECT_EQ(w.uninstalled_problems(), std::vector<std::string>{});
    for (const char* gone : {"chapter4_windows/fonts", "chapter3_windows/lang/lang_ru.json",
                             "chapter1_windows/music/ru.ogg", "chapter3_windows/voices/ru.ogg"})
        EXPECT_FALSE(w.exists(gone)) << gone;
    EXPECT_EQ(w.read(LANG_EN), game_lang("en", 1));
    EXPECT_TRUE(fs::is_directory(w.game / "chapter1_windows/music"));
    EXPECT_EQ(w.read("chapter3_windows/voices/en.ogg"), "the game's voice");

    EXPECT_FALSE(fs::exists(w.tmp / "lumvale_download"));
    EXPECT_FALSE(fs::exists(w.tmp / "lumvale_download.lock"));
    EXPECT_EQ(staging_folders(w), std::vector<std::string>{"lumvale_update_1.2_alive"});
}

// The staging folder a killed elevated update left in the game folder's
// agent folder goes at the next start of any role there (here a recovery
// with the user's rights, whose update never stages there); one whose run
// is still alive stays.
TEST(FieldLeftovers, StaleStagingInTheGameFolderGoesAtTheNextStart) {
    World w;
    w.lay_down_program();
    w.update();
    const fs::path gone = w.game / "lumvale_update/lumvale_update_1.1_gone";
    const fs::path alive = w.game / "lumvale_update/lumvale_update_1.1_alive";
    test::write_file(gone / "owner.pid", std::to_string(NO_SUCH_PROCESS));
    test::write_file(gone / "outputs/ch1.win", translated(1, 1, "1.1"));
    test::write_file(alive / "owner.pid", std::to_string(::getpid()));

    w.recover();
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(alive / "owner.pid"));
    EXPECT_EQ(w.translated_problems(), std::vector<std::string>{});
}

// A release whose copy tree holds a file at a data file's path (or at its
// backup's): copying it would pass the record of translated files by (or
// throw the game's own file away), so the release is refused before any
// file of the game is touched, and the window names the file.
TEST(FieldReleases, AnExtraFileOnADataFileIsRefusedAndNamed) {
    for (const char* member : {"patch/copy/chapter1/data.win", "patch/copy/chapter3/data.orig.win"}) {
        SCOPED_TRACE(member);
        World w;
        w.lay_down_program();
        w.update();
        std::string before[TARGETS], backups[TARGETS];
        for (int i = 0; i < TARGETS; ++i) {
            before[i] = w.read(TARGET_FILES[i]);
            backups[i] = w.read(BACKUP_FILES[i]);
        }
        w.add_release_files({{member, "a data file in the copy tree"}});
        w.publish("1.2");
        const ProgramRun run = w.update();
        EXPECT_TRUE(run.showed("error"));
        EXPECT_FALSE(run.showed("updated"));
        for (int i = 0; i < TARGETS; ++i) {
            EXPECT_TRUE(w.read(TARGET_FILES[i]) == before[i])
                << NAMES[i] << " holds " << identify(i, w.read(TARGET_FILES[i]));
            EXPECT_TRUE(w.read(BACKUP_FILES[i]) == backups[i])
                << NAMES[i] << "'s backup holds " << identify(i, w.read(BACKUP_FILES[i]));
        }
        EXPECT_EQ(w.setting("lv_version"), "1.1");
        EXPECT_EQ(w.problems(), std::vector<std::string>{});
        w.uninstall();
        EXPECT_EQ(w.uninstalled_problems(), std::vector<std::string>{});
    }
}
