// Where a game folder's translation stands, from the folder's own files:
// the record of translated files, the marker, the launcher, its version.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/takeover.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "agent/watch.h"
#include "agent_test_util.h"
#include "patching/layout.h"
#include "patching/translated.h"
#include "settings/settings.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

std::string program_bytes() {
    return "MZ program " + std::string(reinterpret_cast<const char*>(PROGRAM_SIGNATURE), PROGRAM_SIGNATURE_SIZE);
}

std::string translated(const std::string& name) { return "GAME-" + name + " " + AGENT_TRANSLATION_MARKER + "\n"; }

struct Folder {
    Platform platform;
    fs::path game;
    std::vector<PatchTarget> targets;
};

// A folder whose every target holds the translation, recorded as installed.
Folder translated_folder(const fs::path& game, Platform platform, bool record = true) {
    Folder folder{platform, game, platform_targets(game, platform).targets};
    InstalledRecord files;
    for (const PatchTarget& row : folder.targets) {
        write_file(row.target, translated(row.name));
        write_file(row.backup, "GAME-" + row.name + "\n");
        files.push_back(digest_file(row.name, row.target));
    }
    if (record) write_translated_record(game, files);
    return folder;
}

}  // namespace

// Every verdict on both layouts (the launcher only on Windows), table-driven.
TEST(TranslationState, EveryVerdictFromTheFolderAlone) {
    struct Case {
        const char* name;
        Platform platform;
        std::function<void(const Folder&)> arrange;
        TranslationState state;
        std::vector<std::string> replaced;
        bool launcher_replaced = false;
    };
    auto store = [](const Folder& f, std::size_t i) { write_file(f.targets.at(i).target, "GAME2-new build\n"); };
    auto taken_over = [](const Folder& f) {
        write_file(f.game / "DELTARUNE.exe", program_bytes());
        write_file(f.game / "deltarune_original.exe", "MZ the game's launcher");
    };
    const std::vector<Case> cases = {
        {"win: intact", Platform::Other, [](const Folder&) {}, TranslationState::Intact, {}},
        {"mac: intact", Platform::Mac, [](const Folder&) {}, TranslationState::Intact, {}},
        {"win: one chapter replaced",
         Platform::Other,
         [&](const Folder& f) { store(f, 2); },
         TranslationState::Incomplete,
         {"ch3"}},
        {"mac: the chapter select replaced",
         Platform::Mac,
         [&](const Folder& f) { store(f, 0); },
         TranslationState::Incomplete,
         {"ch_sel"}},
        {"win: every data file replaced",
         Platform::Other,
         [&](const Folder& f) {
             for (std::size_t i = 0; i < f.targets.size(); ++i) store(f, i);
         },
         TranslationState::Gone,
         {"ch_sel", "ch1", "ch3", "ch4"}},
        {"mac: every data file replaced",
         Platform::Mac,
         [&](const Folder& f) {
             for (std::size_t i = 0; i < f.targets.size(); ++i) store(f, i);
         },
         TranslationState::Gone,
         {"ch_sel", "ch3", "ch4"}},
        // A chapter the game no longer has counts for nothing.
        {"win: a chapter the store removed",
         Platform::Other,
         [](const Folder& f) { fs::remove(f.targets[3].target); },
         TranslationState::Intact,
         {}},
        // A translated file rewritten with a new time still carries the marker.
        {"win: a translated file touched",
         Platform::Other,
         [](const Folder& f) { write_file(f.targets[1].target, translated("ch1") + "more"); },
         TranslationState::Intact,
         {}},
        {"windows: the program in the launcher's place", Platform::Windows, taken_over, TranslationState::Intact, {}},
        {"windows: the store put its launcher back",
         Platform::Windows,
         [&](const Folder& f) {
             taken_over(f);
             write_file(f.game / "DELTARUNE.exe", "MZ the game's new launcher");
         },
         TranslationState::Incomplete,
         {},
         true},
        {"windows: the launcher gone, the game's kept aside",
         Platform::Windows,
         [&](const Folder& f) {
             taken_over(f);
             fs::remove(f.game / "DELTARUNE.exe");
         },
         TranslationState::Incomplete,
         {},
         true},
        // Never taken over: the game's own launcher is no loss.
        {"windows: no takeover ever",
         Platform::Windows,
         [](const Folder& f) { write_file(f.game / "DELTARUNE.exe", "MZ the game's launcher"); },
         TranslationState::Intact,
         {}},
        // Off Windows the launcher is not the program's.
        {"other: the game's launcher back",
         Platform::Other,
         [&](const Folder& f) {
             taken_over(f);
             write_file(f.game / "DELTARUNE.exe", "MZ the game's new launcher");
         },
         TranslationState::Intact,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path game = c.platform == Platform::Mac ? temp.path / "Contents" / "Resources" : temp.path / "game";
        const Folder folder = translated_folder(game, c.platform);
        c.arrange(folder);
        const TranslationCheck check = check_installed_translation(game, c.platform);
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(check.replaced, c.replaced);
        EXPECT_EQ(check.launcher_replaced, c.launcher_replaced);
        EXPECT_EQ(needs_repair(check), c.state == TranslationState::Gone || c.state == TranslationState::Incomplete);
    }
}

// What tells that the translation was installed here at all: its record,
// the folder's version, or (an older build's install) the marker itself.
TEST(TranslationState, InstalledHereOnlyWhenTheFolderSaysSo) {
    TempDir temp;
    const fs::path game = temp.path / "game";
    for (const PatchTarget& row : platform_targets(game, Platform::Other).targets)
        write_file(row.target, "GAME-" + row.name + "\n");
    // A fresh game: nothing to repair, version "0", whatever the settings say.
    test::ScopedEnv ini{"LUMVALE_INI_PATH", path_to_utf8(temp.path / "settings.ini")};
    write_file(temp.path / "settings.ini", "[LUMVALE]\nlv_version = 1.4\n");
    EXPECT_EQ(check_installed_translation(game, Platform::Other).state, TranslationState::NotInstalled);
    EXPECT_EQ(folder_installed_version(game, Platform::Other), "0");

    // The folder's version without translated files: gone.
    write_folder_version(game, "1.2", Platform::Other);
    EXPECT_EQ(read_folder_version(game), "1.2");
    EXPECT_EQ(folder_installed_version(game, Platform::Other), "1.2");
    EXPECT_EQ(check_installed_translation(game, Platform::Other).state, TranslationState::Gone);

    // A damaged version record names none.
    write_file(folder_version_path(game), "1.2 beta\n");
    EXPECT_EQ(read_folder_version(game), "0");

    // An older build's install: no record of its own, the marker in the
    // data files and the version in the settings file.
    fs::remove(folder_version_path(game));
    const Folder older = translated_folder(game, Platform::Other, false);
    EXPECT_EQ(check_installed_translation(game, Platform::Other).state, TranslationState::Intact);
    EXPECT_EQ(folder_installed_version(game, Platform::Other), "1.4");
    write_file(older.targets[0].target, "GAME2-ch_sel\n");
    const TranslationCheck check = check_installed_translation(game, Platform::Other);
    EXPECT_EQ(check.state, TranslationState::Incomplete);
    EXPECT_EQ(check.replaced, std::vector<std::string>{"ch_sel"});
}

// An elevated twin holds its settings writes (only the game's keys go back
// to the user's run): the folder's entry then comes from the folder's own
// record, and a folder whose translation left drops it.
TEST(TranslationState, TheUsersRunRecordsTheFoldersEntryAfterATwin) {
    TempDir temp;
    const fs::path game = temp.path / "game";
    test::ScopedEnv ini{"LUMVALE_INI_PATH", path_to_utf8(temp.path / "settings.ini")};
    write_file(temp.path / "settings.ini", "[LUMVALE]\nlv_version = 0\n");
    hold_settings_writes(true);
    record_installed_version(game, "1.1", Platform::Other);
    const auto held = held_settings_writes();
    hold_settings_writes(false);
    EXPECT_EQ(held,
              (std::vector<std::pair<std::string, std::string>>{{VERSION_KEY, "1.1"}, {LATEST_VERSION_KEY, "1.1"}}));
    EXPECT_EQ(read_folder_version(game), "1.1");
    EXPECT_TRUE(folder_versions().empty());

    refresh_folder_version_entry(game, Platform::Other);
    EXPECT_EQ(folder_versions(), (std::vector<IniEntry>{{folder_digest(game), "1.1"}}));
    write_folder_version(game, "0", Platform::Other);
    refresh_folder_version_entry(game, Platform::Other);
    EXPECT_TRUE(folder_versions().empty());
}

// The one judgement behind the window's check and the agent's: a file the
// record names at its size and time is ours without reading (it holds no
// marker here), any other is judged by the marker, read afresh or through
// the kept answers; and the two callers agree on the folder.
TEST(TranslationState, BothChecksJudgeTheTargetsAlike) {
    struct Case {
        const char* name;
        std::function<void(const Folder&)> arrange;
        std::vector<TargetVerdict> verdicts;  // ch_sel, ch1, ch3, ch4
    };
    const std::vector<Case> cases = {
        {"as installed",
         [](const Folder&) {},
         {TargetVerdict::Ours, TargetVerdict::Ours, TargetVerdict::Ours, TargetVerdict::Ours}},
        {"one chapter the game's, one gone",
         [](const Folder& f) {
             write_file(f.targets[2].target, "GAME2-new build\n");
             fs::remove(f.targets[3].target);
         },
         {TargetVerdict::Ours, TargetVerdict::Ours, TargetVerdict::GamesOwn, TargetVerdict::Absent}},
        {"a translated file rewritten: the marker decides",
         [](const Folder& f) { write_file(f.targets[1].target, translated("ch1") + "more"); },
         {TargetVerdict::Ours, TargetVerdict::Ours, TargetVerdict::Ours, TargetVerdict::Ours}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path game = temp.path / "game";
        const Folder folder = translated_folder(game, Platform::Other);
        // The record names the chapter select at a size and time whose
        // content holds no marker: only the record can call it ours.
        write_file(folder.targets[0].target, "GAME-ch_sel no marker\n");
        InstalledRecord record = read_translated_record(game);
        record[0] = digest_file("ch_sel", folder.targets[0].target);
        write_translated_record(game, record);
        c.arrange(folder);

        for (const MarkerRead read : {MarkerRead::Fresh, MarkerRead::Cached})
            EXPECT_EQ(judge_targets(folder.targets, read_translated_record(game), read), c.verdicts);
        const bool games_own = std::count(c.verdicts.begin(), c.verdicts.end(), TargetVerdict::GamesOwn) > 0;
        EXPECT_EQ(check_installed_translation(game, Platform::Other).state,
                  games_own ? TranslationState::Incomplete : TranslationState::Intact);
        EXPECT_EQ(targets_translated(game, Platform::Other), std::optional<bool>(!games_own));
    }
}
