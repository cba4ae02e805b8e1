// Field sequences in which the record of translated files cannot be trusted
// (none kept, cut short), the store writes a data file, an extra file or the
// launcher while the program is replacing it, an uninstall is cut off half
// way, and one runs before the game folder's drive is there. The built
// program runs them as real processes (field_world.h); the game's files are
// compared with the builds the store put there after every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field_extras.h"
#include "field_world.h"

using namespace lumvale;
using namespace lumvale::field;

namespace {

using Problems = std::vector<std::string>;

// The translation installed by the program, as the player has it.
void installed(World& w) {
    w.lay_down_program();
    w.update();
    ASSERT_EQ(w.translated_problems(), Problems{}) << "the first update";
}

std::vector<std::string> record_lines(const World& w) {
    std::vector<std::string> lines;
    std::istringstream text(test::read_file_or_empty(translated_record_path(w.game)));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

void write_record_lines(const World& w, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    test::write_file(translated_record_path(w.game), text);
}

}  // namespace

// A translation whose record is gone (installed by a build of the program that
// kept none, or the file deleted or emptied), then a game update of some
// chapters only: the chapter-select file still carries the marker, the new
// chapters do not. The recovery must translate the new chapters from
// themselves and keep them as the backups, and the uninstall give them back.
TEST(FieldFaults, NoRecordThenAGameUpdateOfSomeChapters) {
    struct Case {
        const char* label;
        void (*arrange)(World&);
    };
    const Case cases[] = {
        {"installed by an older build that kept no record", [](World& w) { w.older_build_install("1.0"); }},
        {"the record deleted",
         [](World& w) {
             installed(w);
             fs::remove(translated_record_path(w.game));
         }},
        {"the record emptied",
         [](World& w) {
             installed(w);
             test::write_file(translated_record_path(w.game), "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        c.arrange(w);
        ASSERT_EQ(w.problems(), Problems{}) << "as the player has it";
        w.store_new_build(1);
        w.store_new_build(3);
        ASSERT_EQ(w.problems(), Problems{}) << "after the game update";

        const ProgramRun recovery = w.recover();
        EXPECT_EQ(recovery.end.exit_code, 0);
        EXPECT_EQ(w.translated_problems(), Problems{}) << "after the recovery";
        // ch1's new build is its backup now, so giving it back gives build 2.
        EXPECT_TRUE(w.read(BACKUP_FILES[1]) == own(1, w.build[1]));

        const ProgramRun uninstall = w.uninstall();
        EXPECT_TRUE(uninstall.showed("box-information")) << "the uninstall reported trouble";
        EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the uninstall";
    }
}

// A record that lost lines (a crash of another tool, a disk error, a user):
// the targets it no longer lists still carry the marker, so they are the
// translation and their backups the game's files. A recovery must not
// translate them again, nor drop their backups; the uninstall must give
// them back and not delete the backups.
TEST(FieldFaults, ARecordMissingLines) {
    struct Case {
        const char* label;
        std::vector<std::size_t> kept;  // the record's lines that are left
        bool recovery_first;
    };
    const Case cases[] = {
        {"cut to its first line, then a recovery", {0}, true},
        {"cut to its first line, then the uninstall", {0}, false},
        {"without ch3's line, then a recovery", {0, 1, 3}, true},
        {"without ch_sel's and ch4's lines, then the uninstall", {1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        installed(w);
        const std::vector<std::string> lines = record_lines(w);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(TARGETS));
        std::vector<std::string> kept;
        for (std::size_t line : c.kept) kept.push_back(lines[line]);
        write_record_lines(w, kept);

        if (c.recovery_first) {
            EXPECT_EQ(w.recover().end.exit_code, 0);
            EXPECT_EQ(w.translated_problems(), Problems{}) << "after the recovery";
        }
        const ProgramRun uninstall = w.uninstall();
        EXPECT_TRUE(uninstall.showed("box-information")) << "the uninstall reported trouble";
        EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the uninstall";
    }
}

// The store renames its new build of ch4 into place while the program's own
// file for ch4 is written beside it (held at that point): the store's file
// stays, nothing of it is lost, the run ends with its error, and the next run
// translates the new build. In the update and the recovery the program's file
// is the translation; in the uninstall it is the backup being given back. The
// store's new launcher, coming while the uninstall puts the game's one back,
// stays as the game's launcher too.
TEST(FieldFaults, TheStoreWritesAFileWhileTheProgramReplacesIt) {
    struct Case {
        const char* label;
        bool translated_before;
        bool uninstall;
        const char* hold_at;
        bool launcher = false;        // the store brings its launcher, not ch4
        const char* shown = nullptr;  // the run's last screen, when not its error
    };
    const Case cases[] = {
        {"the first update", false, false, "install:ch4:staged"},
        {"a recovery over the translation", true, false, "install:ch4:staged"},
        {"the first update, the store coming once ch4's file is kept as its backup", false, false,
         "install:ch4:backup"},
        {"the uninstall", true, true, "restore:ch4:staged"},
        // Nothing is lost, the game's newest launcher is in place: nothing to report.
        {"the uninstall, the store bringing its launcher", true, true, "restore:launcher:staged", true,
         "box-information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        w.lay_down_program();
        if (c.translated_before) {
            w.update();
            ASSERT_EQ(w.translated_problems(), Problems{});
        }
        bool store_came = false;
        Disturbance d;
        d.hold_at = c.hold_at;
        d.while_held = [&] {
            if (c.launcher) {
                w.store_new_launcher();
            } else {
                w.store_new_build(3);
            }
            store_came = true;
        };
        const ProgramRun run = c.uninstall ? w.uninstall(d) : c.translated_before ? w.recover(d) : w.update(d);
        ASSERT_TRUE(store_came) << "the run never reached " << c.hold_at;
        if (c.launcher) {
            EXPECT_EQ(w.read("DELTARUNE.exe"), game_launcher(w.launcher_build)) << "the store's launcher was lost";
        } else {
            EXPECT_TRUE(w.read(TARGET_FILES[3]) == own(3, w.build[3]))
                << "the store's file was overwritten: ch4 holds " << identify(3, w.read(TARGET_FILES[3]));
        }
        EXPECT_EQ(w.problems(), Problems{}) << "after the run the store interrupted";
        EXPECT_TRUE(run.showed(c.shown       ? c.shown
                               : c.uninstall ? "box-warning"
                                             : "error"))
            << "the run went on as if nothing happened: " << ::testing::PrintToString(run.screens) << " exit "
            << run.end.exit_code << (run.end.timed_out ? " (timed out)" : "");

        if (c.uninstall) {
            EXPECT_TRUE(w.uninstall().showed("box-information"));
            EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the second uninstall";
            continue;
        }
        EXPECT_EQ(w.recover().end.exit_code, 0);
        EXPECT_EQ(w.translated_problems(), Problems{}) << "after the next run";
        w.uninstall();
        EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the uninstall";
    }
}

// The uninstall is cut off (a crash, a power cut) at points from before the
// first data file to after the last: the game is left half translated, and
// the next update the game asks for must repair it rather than call it up
// to date. A second uninstall then finishes the job. Cut off between moving
// the program's copy in DELTARUNE.exe aside and putting the game's launcher
// in its place, the game has no launcher for that moment: the next update
// puts it back. Run again at once instead, the uninstall finishes the job
// and leaves nothing of the program.
namespace {

void kill_the_uninstall_then(bool update_first) {
    struct Case {
        const char* point;
        bool launcher_away = false;  // DELTARUNE.exe is set aside at that point
    };
    const Case cases[] = {{"uninstall:reset"},  {"restore:ch_sel:done"}, {"restore:ch1:staged"},
                          {"restore:ch3:done"}, {"uninstall:launcher"},  {"restore:launcher:aside", true}};
    for (const Case& c : cases) {
        const char* point = c.point;
        SCOPED_TRACE(std::string("killed at ") + point);
        World w;
        installed(w);
        Disturbance d;
        d.kill_at = point;
        const ProgramRun killed = w.uninstall(d);
        ASSERT_TRUE(killed.died_at_point) << "the uninstall did not reach " << point;
        if (c.launcher_away) {
            EXPECT_FALSE(w.exists("DELTARUNE.exe"));
            EXPECT_EQ(w.read("deltarune_original.exe"), game_launcher(w.launcher_build));
        } else {
            EXPECT_EQ(w.problems(), Problems{}) << "after the killed uninstall";
        }

        if (update_first) {
            w.update();
            EXPECT_EQ(w.translated_problems(), Problems{}) << "after the update that followed";
        }

        EXPECT_TRUE(w.uninstall().showed("box-information"));
        EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the uninstall";
    }
}

}  // namespace

TEST(FieldFaults, AKilledUninstallLeadsToARepair) { kill_the_uninstall_then(true); }

TEST(FieldFaults, AKilledUninstallRunAgainFinishesIt) { kill_the_uninstall_then(false); }

using namespace lumvale::field;

// The store renames its new build of an extra file (one the release replaces
// or adds) into place while the program's file for it is written beside it,
// or while the uninstall is about to give back or remove it: the store's file
// stays, the run ends with its error, the next run translates it again and
// the uninstall leaves the store's file.
TEST(FieldFaults, TheStoreWritesAnExtraFileWhileTheProgramReplacesIt) {
    struct Case {
        const char* label;
        bool translated_before;
        bool uninstall;
        const char* file;
        const char* hold_at;
    };
    const std::string en_staged = std::string("extra:install:") + LANG_EN + ":staged";
    const std::string ru_staged = std::string("extra:install:") + LANG_RU + ":staged";
    const std::string en_restore = std::string("extra:restore:") + LANG_EN + ":staged";
    const std::string ru_restore = std::string("extra:restore:") + LANG_RU + ":staged";
    const Case cases[] = {
        {"the first update, over the game's file", false, false, LANG_EN, en_staged.c_str()},
        {"the first update, where the translation adds a file", false, false, LANG_RU, ru_staged.c_str()},
        {"a recovery over the translation", true, false, LANG_EN, en_staged.c_str()},
        {"the uninstall giving the game's file back", true, true, LANG_EN, en_restore.c_str()},
        {"the uninstall removing the file the translation added", true, true, LANG_RU, ru_restore.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        w.store_write(LANG_EN, game_lang("en", 1));
        w.add_release_files({{"patch/copy/chapter3/lang/lang_en.json", TRANSLATED_LANG_EN},
                             {"patch/copy/chapter3/lang/lang_ru.json", ADDED_LANG_RU}});
        w.lay_down_program();
        if (c.translated_before) {
            w.update();
            ASSERT_EQ(w.translated_problems(), Problems{});
            ASSERT_EQ(w.read(LANG_EN), TRANSLATED_LANG_EN);
            ASSERT_EQ(w.read(LANG_RU), ADDED_LANG_RU);
        }
        const std::string lang = c.file == LANG_EN ? "en" : "ru";
        const std::string stores = game_lang(lang, 2);
        bool store_came = false;
        Disturbance d;
        d.hold_at = c.hold_at;
        d.while_held = [&] {
            w.store_write(c.file, stores);
            store_came = true;
        };
        const ProgramRun run = c.uninstall ? w.uninstall(d) : c.translated_before ? w.recover(d) : w.update(d);
        ASSERT_TRUE(store_came) << "the run never reached " << c.hold_at;
        EXPECT_EQ(w.read(c.file), stores) << "the store's file was overwritten";
        EXPECT_EQ(w.problems(), Problems{}) << "after the run the store interrupted";
        EXPECT_TRUE(run.showed(c.uninstall ? "box-warning" : "error"))
            << "the run went on as if nothing happened: " << ::testing::PrintToString(run.screens);

        if (!c.uninstall) {
            EXPECT_EQ(w.recover().end.exit_code, 0);
            EXPECT_EQ(w.translated_problems(), Problems{}) << "after the next run";
            EXPECT_EQ(w.read(c.file), c.file == LANG_EN ? TRANSLATED_LANG_EN : ADDED_LANG_RU);
        }
        EXPECT_TRUE(w.uninstall().showed("box-information"));
        EXPECT_EQ(w.uninstalled_problems(), Problems{}) << "after the uninstall";
        EXPECT_EQ(w.read(c.file), stores) << "the store's build is not what the uninstall left";
        EXPECT_EQ(w.read(c.file == LANG_EN ? LANG_RU : LANG_EN), c.file == LANG_EN ? "" : game_lang("en", 1));
    }
}

// The uninstall started while the game folder's drive is not there yet (a
// drive that mounts late, a share away): nothing of the game was given back,
// so the report must not say it was. Once the drive is back the game is as
// the translation left it.
TEST(FieldFaults, TheUninstallBeforeTheGameFoldersDriveIsThere) {
    struct Case {
        const char* label;
        bool mount_point_left;  // an empty folder stands where the drive mounts
    };
    const Case cases[] = {
        {"the folder is not there", false},
        {"an empty mount point stands in its place", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        installed(w);
        const fs::path away = w.root / "drive";
        fs::rename(w.game, away);
        if (c.mount_point_left) fs::create_directories(w.game);

        const ProgramRun uninstall = w.uninstall();
        EXPECT_EQ(uninstall.end.exit_code, 0);
        EXPECT_TRUE(uninstall.showed("box-warning"))
            << "the uninstall said the game's files were given back: " << ::testing::PrintToString(uninstall.screens);

        fs::remove_all(w.game);
        fs::rename(away, w.game);
        EXPECT_EQ(w.problems(), Problems{}) << "once the drive is back";
        EXPECT_TRUE(w.all_translated()) << "once the drive is back";
    }
}
