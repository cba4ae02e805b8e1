// Telling, target by target, whether a data file is still the translated file
// the program installed or the game's own (replaced by a game update).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "patching/layout.h"
#include "patching/translated.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

const std::string MARKER = AGENT_TRANSLATION_MARKER;
constexpr auto T = TargetContent::Translated;
constexpr auto G = TargetContent::GameFile;
constexpr auto M = TargetContent::Missing;

void set_mtime(const fs::path& path, long long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Game {
    TempDir tmp;
    fs::path dir = tmp.path / "game";
    std::vector<PatchTarget> targets = platform_targets(dir, Platform::Other).targets;

    // Every target translated and recorded, as an install leaves it.
    void install() {
        InstalledRecord record;
        for (const PatchTarget& row : targets) {
            write_file(row.backup, "game " + row.name + " build 1");
            write_file(row.target, "ours " + row.name + " " + MARKER);
            set_mtime(row.target, 1600000000);
            record.push_back(digest_file(row.name, row.target));
        }
        write_translated_record(dir, record);
    }
    const PatchTarget& row(const std::string& name) const {
        for (const PatchTarget& target : targets)
            if (target.name == name) return target;
        throw std::runtime_error(name);
    }
    std::vector<TargetContent> contents() const {
        std::vector<TargetContent> result;
        for (const TargetCheck& check : check_targets(dir, Platform::Other)) result.push_back(check.content);
        return result;
    }
    std::vector<bool> by_record() const {
        std::vector<bool> result;
        for (const TargetCheck& check : check_targets(dir, Platform::Other)) result.push_back(check.by_record);
        return result;
    }
};

}  // namespace

TEST(TranslatedTargets, RecordDecidesForEveryTarget) {
    struct Case {
        std::string label;
        std::function<void(Game&)> change;
        std::vector<TargetContent> expected;
    };
    const std::vector<Case> cases = {
        {"as installed", [](Game&) {}, {T, T, T, T}},
        {"the game replaced every target",
         [](Game& g) {
             for (const auto& row : g.targets) write_file(row.target, "game " + row.name + " build 2, longer");
         },
         {G, G, G, G}},
        {"the game replaced one chapter",
         [](Game& g) { write_file(g.row("ch3").target, "game ch3 build 2"); },
         {T, T, G, T}},
        {"the game replaced only the root",
         [](Game& g) { write_file(g.row("ch_sel").target, "game ch_sel 2"); },
         {G, T, T, T}},
        {"a same-size file from the game is read and told apart",
         [](Game& g) {
             // The game's files never carry the marker.
             std::string same = read_file(g.row("ch1").target);
             same[same.find(MARKER)] = 'L';
             write_file(g.row("ch1").target, same);
         },
         {T, G, T, T}},
        {"our file with a new time is still ours",
         [](Game& g) { set_mtime(g.row("ch4").target, 1700000000); },
         {T, T, T, T}},
        {"a missing target", [](Game& g) { fs::remove(g.row("ch1").target); }, {T, M, T, T}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Game game;
        game.install();
        c.change(game);
        EXPECT_EQ(game.contents(), c.expected);
        for (const TargetCheck& check : check_targets(game.dir, Platform::Other))
            if (check.content == T) {
                EXPECT_TRUE(check.by_record);
            }
    }
}

// Where the record does not know a target (no record, one cut short or out
// of date), the target's own marker decides: the game's files never carry it.
TEST(TranslatedTargets, EachTargetsMarkerDecidesWhereTheRecordDoesNot) {
    {
        SCOPED_TRACE("no record, translated");
        Game game;
        game.install();
        fs::remove(translated_record_path(game.dir));
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{T, T, T, T}));
        EXPECT_EQ(game.by_record(), (std::vector<bool>{false, false, false, false}));
    }
    {
        SCOPED_TRACE("no record, the game's own files (a first install)");
        Game game;
        for (const auto& row : game.targets) write_file(row.target, "game " + row.name);
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{G, G, G, G}));
    }
    {
        // A build that keeps no record installed since: the root carries the
        // marker but matches no entry, so the chapters' entries are out of date.
        SCOPED_TRACE("record out of date");
        Game game;
        game.install();
        for (const auto& row : game.targets) write_file(row.target, "newer ours " + row.name + " " + MARKER);
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{T, T, T, T}));
    }
    {
        // A first install cut off after the root: the chapters it has not
        // reached are the game's, although the root is translated.
        SCOPED_TRACE("a first install cut off after the root");
        Game game;
        for (const auto& row : game.targets) write_file(row.target, "game " + row.name);
        write_file(game.row("ch_sel").backup, "game ch_sel");
        write_file(game.row("ch_sel").target, "ours ch_sel " + MARKER);
        write_translated_record(game.dir, {digest_file("ch_sel", game.row("ch_sel").target)});
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{T, G, G, G}));
    }
    {
        SCOPED_TRACE("a record without a chapter's entry");
        Game game;
        game.install();
        InstalledRecord record = read_translated_record(game.dir);
        std::erase_if(record, [](const InstalledFile& file) { return file.name == "ch4"; });
        write_translated_record(game.dir, record);
        write_file(game.row("ch_sel").target, "game ch_sel build 2");
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{G, T, T, T}));
        EXPECT_EQ(game.by_record(), (std::vector<bool>{false, true, true, false}));
    }
    {
        // The chapters do not follow the root: the game replaced two of them.
        SCOPED_TRACE("no record, the game replaced some chapters");
        Game game;
        game.install();
        fs::remove(translated_record_path(game.dir));
        write_file(game.row("ch1").target, "game ch1 build 2");
        write_file(game.row("ch4").target, "game ch4 build 2");
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{T, G, T, G}));
    }
    {
        SCOPED_TRACE("a record cut to its first line");
        Game game;
        game.install();
        write_translated_record(game.dir, {read_translated_record(game.dir).front()});
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{T, T, T, T}));
        EXPECT_EQ(game.by_record(), (std::vector<bool>{true, false, false, false}));
    }
    {
        // A translated file left without a backup (not made by this program)
        // is still no game file to translate again.
        SCOPED_TRACE("a marked target without a backup and no record");
        Game game;
        for (const auto& row : game.targets) write_file(row.target, "game " + row.name);
        write_file(game.row("ch3").target, "ours ch3 " + MARKER);
        EXPECT_EQ(game.contents(), (std::vector<TargetContent>{G, G, T, G}));
    }
}

TEST(TranslatedTargets, RecordSurvivesItsOwnFormat) {
    Game game;
    const InstalledRecord written = {{"ch_sel", 12, -5, std::string(64, 'a')}, {"ch1", 0, 7, std::string(64, '0')}};
    write_translated_record(game.dir, written);
    write_file(translated_record_path(game.dir),
               read_file(translated_record_path(game.dir)) + "broken line\nch3 1 2 NOTHEX\n");
    const InstalledRecord read = read_translated_record(game.dir);
    ASSERT_EQ(read.size(), 2u);
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, written[i].name);
        EXPECT_EQ(read[i].size, written[i].size);
        EXPECT_EQ(read[i].mtime, written[i].mtime);
        EXPECT_EQ(read[i].sha256, written[i].sha256);
    }
    EXPECT_TRUE(read_translated_record(game.tmp.path / "nowhere").empty());
}
