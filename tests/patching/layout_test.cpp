// The game's layout per platform, the presence test and the translation
// marker with its one-entry cache.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patching/layout.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;
using lumvale::test::read_file;
using lumvale::test::TempDir;
using lumvale::test::write_file;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Turns each table row into its name, target and backup, with both paths relative to the game
// folder and written with forward slashes. The expected tables can then be plain literals,
// whatever the temporary folder or the host's path separator. The relative path is worked out from
// the text alone, so none of the files need to exist.
Rows rows_of(const PlatformTargets& table, const fs::path& game) {
    Rows rows;
    for (const auto& row : table.targets)
        rows.push_back({row.name, row.target.lexically_relative(game).generic_string(),
                        row.backup.lexically_relative(game).generic_string()});
    return rows;
}

// Rewrites a file with new content but its old modification time.
void rewrite_keeping_time(const fs::path& path, const std::string& content) {
    // The time has to be read before the write, which would replace it, and put back afterwards.
    // The size is not preserved here: a caller that wants it unchanged must pass content of the
    // same length.
    const auto time = fs::last_write_time(path);
    write_file(path, content);
    fs::last_write_time(path, time);
}

// Held as a std::string because the tests need its length, a cut-off copy of it and concatenation.
const std::string MARKER = AGENT_TRANSLATION_MARKER;

}  // namespace

// The game folder is never created here, so the tables and launcher paths have to come from the
// path and the platform alone.
TEST(GameLayout, TablesPerPlatform) {
    TempDir tmp;
    const fs::path game = tmp.path / "game";
    // Windows and Other share one layout, down to the "win" identifier, so both run through the
    // same expectations.
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        EXPECT_EQ(platform_id(platform), "win");
        const PlatformTargets table = platform_targets(game, platform);
        // Vectors compare element by element, so this fixes the order of the rows as well as their
        // content.
        EXPECT_EQ(rows_of(table, game), (Rows{{"ch_sel", "data.win", "data.orig.win"},
                                              {"ch1", "chapter1_windows/data.win", "chapter1_windows/data.orig.win"},
                                              {"ch3", "chapter3_windows/data.win", "chapter3_windows/data.orig.win"},
                                              {"ch4", "chapter4_windows/data.win", "chapter4_windows/data.orig.win"}}));
        EXPECT_EQ(table.patch_filename, "data.win.json");
        EXPECT_EQ(table.output_suffix, ".win");
        EXPECT_EQ(root_target(game, platform), game / "data.win");
        EXPECT_EQ(game_launcher(game, platform), game / "DELTARUNE.exe");
        EXPECT_EQ(moved_launcher(game, platform), game / "deltarune_original.exe");
        EXPECT_EQ(game_process_names(platform), (std::vector<std::string>{"DELTARUNE.exe", "deltarune_original.exe"}));
    }
    EXPECT_EQ(platform_id(Platform::Mac), "mac");
    const PlatformTargets mac = platform_targets(game, Platform::Mac);
    // The Mac table has three rows: there is no ch1 among them.
    EXPECT_EQ(rows_of(mac, game), (Rows{{"ch_sel", "game.ios", "game.orig.ios"},
                                        {"ch3", "chapter3_mac/game.ios", "chapter3_mac/game.orig.ios"},
                                        {"ch4", "chapter4_mac/game.ios", "chapter4_mac/game.orig.ios"}}));
    EXPECT_EQ(mac.patch_filename, "data.mac.json");
    EXPECT_EQ(mac.output_suffix, ".ios");
    EXPECT_EQ(root_target(game, Platform::Mac), game / "game.ios");
    // Path equality compares the components as written, so the ".." must still be in the result; a
    // normalized path to the same file would not match.
    EXPECT_EQ(game_launcher(game, Platform::Mac), game / ".." / "MacOS" / "DELTARUNE");
    EXPECT_EQ(moved_launcher(game, Platform::Mac), game / "DELTARUNE_original");
    EXPECT_EQ(game_process_names(Platform::Mac), std::vector<std::string>{"DELTARUNE"});
    // Without an argument the answer depends on the machine running the test, so the expected
    // value is derived from the host.
    EXPECT_EQ(platform_id(), host_platform() == Platform::Mac ? "mac" : "win");
    // Paths are absolute even for a relative game folder.
    EXPECT_TRUE(root_target("relative/game").is_absolute());
}

TEST(GameLayout, PresenceTest) {
    struct Case {
        Platform platform;
        std::vector<std::string> entries;  // relative to the folder that holds "game"; "/" ends a folder
        bool present;
    };
    const std::vector<Case> cases = {
        {Platform::Other, {"game/"}, false},
        {Platform::Other, {"game/chapter3_windows/data.win"}, true},
        {Platform::Other, {"game/DELTARUNE.exe"}, true},
        {Platform::Other, {"game/deltarune_original.exe"}, true},
        {Platform::Other, {"game/data.orig.win", "game/chapter1_windows/data.orig.win"}, false},
        {Platform::Other, {"game/data.win/"}, true},  // any entry of that name
        {Platform::Other, {"game/game.ios"}, false},
        {Platform::Mac, {"game/"}, false},
        {Platform::Mac, {"game/chapter4_mac/game.ios"}, true},
        {Platform::Mac, {"game/", "MacOS/DELTARUNE"}, true},
        {Platform::Mac, {"game/", "MacOS/DELTARUNE_original"}, false},
        {Platform::Mac, {"game/DELTARUNE_original"}, true},
        {Platform::Mac, {"game/game.orig.ios"}, false},
        {Platform::Mac, {"MacOS/DELTARUNE"}, false},  // no game folder at all
    };
    // Each case gets a new temporary folder, so entries left by one case cannot make the game look
    // present in the next.
    for (const auto& c : cases) {
        TempDir tmp;
        for (const auto& entry : c.entries) {
            // The last character decides the kind of entry, so an entry must not be an empty
            // string. "game/data.win/" therefore makes a folder with the name of a data file.
            if (entry.back() == '/') fs::create_directories(tmp.path / entry);
            else write_file(tmp.path / entry, "x");
        }
        EXPECT_EQ(game_present(tmp.path / "game", c.platform), c.present)
            << c.entries.front() << (c.platform == Platform::Mac ? " (mac)" : "");
    }
}

TEST(GameLayout, ExistingTargetsKeepTableOrder) {
    TempDir tmp;
    write_file(tmp.path / "chapter3_windows/data.win", "x");
    // At this point only ch3 has its target on disk, and rows without one are left out.
    EXPECT_EQ(existing_targets(tmp.path, Platform::Other),
              (std::vector<std::pair<std::string, fs::path>>{{"ch3", tmp.path / "chapter3_windows/data.win"}}));
    // Chapter 4 is written before the root file, so the expected ch_sel, ch3, ch4 can't come from
    // the order of creation. Chapter 1 gets only a backup, which does not count as a target.
    write_file(tmp.path / "chapter4_windows/data.win", "x");
    write_file(tmp.path / "data.win", "x");
    write_file(tmp.path / "chapter1_windows/data.orig.win", "x");
    std::vector<std::string> names;
    for (const auto& [name, path] : existing_targets(tmp.path, Platform::Other)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ch_sel", "ch3", "ch4"}));
    EXPECT_TRUE(existing_targets(tmp.path, Platform::Mac).empty());
}

TEST(TranslationMarker, FoundAnywhereAcrossChunkBorders) {
    TempDir tmp;
    const fs::path game = tmp.path;
    const std::size_t chunk = 1 << 18;  // the search reads 256 KiB at a time
    struct Case {
        std::string label;
        std::string content;
        bool translated;
    };
    // Three whole chunks and 77 bytes, 786509 in all, so the search also has to handle a short
    // last read.
    std::string filler(3 * chunk + 77, 'z');
    // Overwrites filler in place instead of inserting, so the marker starts exactly at the given
    // offset and the borders stay where the cases expect them.
    auto with_marker_at = [&](std::size_t at) {
        std::string content = filler;
        content.replace(at, MARKER.size(), MARKER);
        return content;
    };
    // Offsets are chosen around the chunk borders. Starting at chunk - 13 puts 13 bytes of the
    // marker in the first read and the rest in the second. The broken variant changes the byte 20
    // places into that marker, which lies 7 bytes past the border, so matching the first part
    // alone is not enough.
    const std::vector<Case> cases = {
        {"none", filler, false},
        {"empty", "", false},
        {"start", with_marker_at(0), true},
        {"last bytes", filler + MARKER, true},
        {"across the first border", with_marker_at(chunk - 13), true},
        {"one byte before the border", with_marker_at(chunk - 1), true},
        {"ending at the border", with_marker_at(chunk - MARKER.size()), true},
        {"across a later border", with_marker_at(3 * chunk - 20), true},
        {"cut short at the end", filler + MARKER.substr(0, MARKER.size() - 1), false},
        {"broken across the border", with_marker_at(chunk - 13).replace(chunk - 13 + 20, 1, "Z"), false},
        {"only the marker", MARKER, true},
    };
    // The loop variable must stay a reference: its address minus the start of the vector gives the
    // case's index, used below as hours. The case at index 2 is dated two hours ahead. Several
    // cases share one path and one size, so only the time tells them apart for the cache.
    for (const auto& c : cases) {
        write_file(game / "data.win", c.content);
        // A fresh time per case, so the cache never answers.
        fs::last_write_time(game / "data.win",
                            fs::file_time_type::clock::now() + std::chrono::hours(&c - cases.data()));
        // Comparing with a filled optional keeps "not translated" apart from "no answer"; the
        // empty file must give false, not nullopt.
        EXPECT_EQ(root_is_translated(game, Platform::Other), std::optional<bool>(c.translated)) << c.label;
    }
    write_file(game / "game.ios", MARKER);
    EXPECT_EQ(root_is_translated(game, Platform::Mac), std::optional<bool>(true));
}

TEST(TranslationMarker, NoAnswerForAMissingOrUnreadableFile) {
    TempDir tmp;
    EXPECT_EQ(root_is_translated(tmp.path, Platform::Other), std::nullopt);
    // A folder with the data file's name exists but can't be read as a file, so the result is no
    // answer rather than false.
    fs::create_directories(tmp.path / "data.win");
    EXPECT_EQ(root_is_translated(tmp.path, Platform::Other), std::nullopt);
}

TEST(TranslationMarker, CacheKeyedByPathTimeAndSize) {
    TempDir tmp;
    const fs::path a = tmp.path / "a";
    const fs::path b = tmp.path / "b";
    const std::string translated = "head " + MARKER + " tail";
    // Same length as the translated text, so swapping the two leaves the size unchanged and the
    // modification time alone decides whether the cache applies.
    const std::string plain(translated.size(), 'p');
    write_file(a / "data.win", translated);
    write_file(b / "data.win", plain);

    // This first call fills the cache entry that the following steps rely on; their order matters.
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(true));
    // Same path, time and size: the cached answer, without reading the file.
    rewrite_keeping_time(a / "data.win", plain);
    // The file no longer holds the marker, so true can only come from the cache.
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(true));
    // A new modification time is read again.
    fs::last_write_time(a / "data.win", fs::last_write_time(a / "data.win") + std::chrono::seconds(3));
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(false));

    // A missing file gives no answer and leaves the cached entry in place.
    const auto time = fs::last_write_time(a / "data.win");
    // The time was saved first so that the recreated file can match the cached entry in path, time
    // and size.
    fs::remove(a / "data.win");
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::nullopt);
    write_file(a / "data.win", translated);
    fs::last_write_time(a / "data.win", time);
    // The recreated file does hold the marker, so a fresh read would give true. The answer false
    // shows that the failed lookup did not drop the entry.
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(false));  // still the cached entry

    // Each file has an entry of its own: testing another one keeps the first's
    // (every target of a game is tested at each pass of the agent).
    EXPECT_EQ(root_is_translated(b, Platform::Other), std::optional<bool>(false));
    // The file of a still holds the marker, so false here means its entry survived the lookup of
    // b.
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(false));
    // Asked directly by file path, the answer is again the cached one, so both functions share the
    // same entries.
    EXPECT_EQ(file_holds_marker_cached(a / "data.win"), std::optional<bool>(false));
    // A new size is read again.
    rewrite_keeping_time(a / "data.win", plain + "x");
    EXPECT_EQ(root_is_translated(a, Platform::Other), std::optional<bool>(false));
}
