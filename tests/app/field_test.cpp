// The player's game through the sequences that happen in the field, run as
// the player meets them: the built program as real processes with its window
// on the offscreen platform (screens pressed by the demo capture switch), the
// stand-in patcher, the loopback release server with signed releases, a game
// folder laid out as on Windows (the program in DELTARUNE.exe, the game's
// launcher moved aside). A normal update, then a game update of every target,
// of some, or of the launcher only, then a recovery that succeeds, fails, is
// cancelled or is killed, then the uninstall; a game update that lands while
// an update builds its files; two updaters at once. After every step the game's
// files are checked byte for byte: each target holds the game's own file of
// its current build, or the translated file with that very file as backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patching/translated.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "release/signing.h"
#include "support/child_process.h"
#include "support/command_recorder.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "uninstall/steps.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lumvale;

namespace {

const char* const NAMES[] = {"ch_sel", "ch1", "ch3", "ch4"};
const char* const TARGET_FILES[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                                    "chapter4_windows/data.win"};
const char* const BACKUP_FILES[] = {"data.orig.win", "chapter1_windows/data.orig.win",
                                    "chapter3_windows/data.orig.win", "chapter4_windows/data.orig.win"};
// Large enough that copying one takes a moment the tests can kill it in.
constexpr std::size_t DATA_SIZE = 1 << 20;
const std::string VERSION = "1.1";

using lumvale::test::write_file;
std::string read_file(const fs::path& path) { return lumvale::test::read_file_or_empty(path); }

// The game's own data file of a game build.
std::string own(int i, int build) {
    std::string data = "GAME build " + std::to_string(build) + " " + NAMES[i] + "\n";
    const std::string pattern = "build" + std::to_string(build) + NAMES[i];
    while (data.size() < DATA_SIZE) data += pattern;
    data.resize(DATA_SIZE);
    return data;
}
std::string description(int i) { return std::string("lumvale_translation_version ") + NAMES[i] + " " + VERSION + "\n"; }
// What the stand-in patcher makes of a source: its bytes and the description.
std::string translated(int i, int build) { return own(i, build) + description(i); }
std::string game_launcher(int build) { return "#!/bin/sh\n# the game's launcher, build " + std::to_string(build) + "\nexit 0\n"; }

enum class Update { AllTargets, SomeTargets, LauncherOnly };

// One game folder through one sequence.
class Field {
public:
    Field() {
        for (int i = 0; i < 4; ++i) write_file(game / TARGET_FILES[i], own(i, 1));
        fs::create_directories(game / "lumvale_update/bin/win");
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, game / "lumvale_update/bin/win/Datamend.exe");
        // As the launcher takeover leaves it: the program under the
        // launcher's name (a hard link: a symbolic link would resolve to the
        // build's name), the game's launcher moved aside.
        std::error_code ec;
        fs::create_hard_link(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe", ec);
        if (ec) fs::copy_file(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe");
        put_launcher(game / "deltarune_original.exe", 1);
        fs::create_directories(tmp);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        write_file(ini, "[LUMVALE]\nlv_version = 0\nlv_latest_version = 0\n");

        publish("versions", "1.0\n" + VERSION + "\n");
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 4; ++i)
            members.emplace_back(std::string("patch/") + NAMES[i] + "/data.win.json", description(i));
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, VERSION + "/patch.zip");
        server.serve_directory(root / "server");
    }
    ~Field() {
        server.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Runs the program with `args` and the test's settings, waiting two minutes at most.
    test::ChildEnd run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                       const std::function<bool()>& kill_when = {}) {
        const std::unique_ptr<test::ChildProcess> child = start(std::move(args), std::move(env));
        const test::ChildEnd end = child->wait(120s, kill_when);
        EXPECT_FALSE(end.timed_out) << "the program did not end";
        return end;
    }

    // Starts the program with `args` and the test's settings.
    std::unique_ptr<test::ChildProcess> start(std::vector<std::string> args,
                                              std::map<std::string, std::optional<std::string>> env = {}) {
        const std::string base =
            offline ? "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/" : server.url("/builds/");
        args.insert(args.end(), {"--install-dir", game.string(), "--versions-url", base + "versions", "--base-url", base});
        std::map<std::string, std::optional<std::string>> all = {
            {"LUMVALE_INI_PATH", ini.string()},   {"TMPDIR", tmp.string()},
            {"QT_QPA_PLATFORM", "offscreen"},     {"LUMVALE_DEMO_CAPTURE", (root / "screens").string()},
            {"DATAMEND_LOG", patcher_log.string()}, {"DATAMEND_SCRIPT", patcher_script.string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"http_proxy", std::nullopt},         {"HTTP_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},          {"ALL_PROXY", std::nullopt}};
        for (auto& [name, value] : env) all[name] = value;
        return std::make_unique<test::ChildProcess>(LUMVALE_DEMO_EXE, args, all);
    }

    // The game folder and the settings of `other`, files with their times.
    void take_game_from(const Field& other) {
        fs::remove_all(game);
        for (const auto& entry : fs::recursive_directory_iterator(other.game)) {
            const fs::path to = game / entry.path().lexically_relative(other.game);
            if (entry.is_directory()) {
                fs::create_directories(to);
            } else if (entry.path().filename() == "DELTARUNE.exe" && fs::equivalent(entry.path(), LUMVALE_DEMO_EXE)) {
                fs::create_hard_link(LUMVALE_DEMO_EXE, to);
            } else {
                fs::create_directories(to.parent_path());
                copy_file_atomically(entry.path(), to);
            }
        }
        copy_file_atomically(other.ini, ini);
    }

    // The update the game asked for (wrapper mode: "Запустить игру" ends with 10).
    void update() {
        EXPECT_EQ(run({"--patch", "--wrapper"}).exit_code, 10);
        expect_translated("after the update");
    }

    // The recovery wizard: "Установить заново" pressed, the window closed once
    // the worker is done (or as `env` says).
    test::ChildEnd recover(std::map<std::string, std::optional<std::string>> env = {},
                           const std::function<bool()>& kill_when = {}) {
        if (!env.count("LUMVALE_DEMO_CLOSE_AT")) env["LUMVALE_DEMO_CLOSE_AT"] = "done";
        return run({"--recover"}, env, kill_when);
    }

    // A game update as the store does it: new files in place of the old ones.
    void game_update(Update what) {
        std::vector<int> replaced;
        if (what == Update::AllTargets) replaced = {0, 1, 2, 3};
        if (what == Update::SomeTargets) replaced = {1, 3};
        for (int i : replaced) replace_target(i);
        if (what != Update::SomeTargets) {
            fs::remove(game / "DELTARUNE.exe");  // the program's hard link, not the build's file
            put_launcher(game / "DELTARUNE.exe", 2);
            launcher_build = 2;
        }
        expect_invariant("after the game update");
    }

    // The store's new build of one target, put in place by a rename.
    void replace_target(int i) {
        const fs::path target = game / TARGET_FILES[i];
        const fs::path staged = fs::path(target) += ".store-download";
        write_file(staged, own(i, 2));
        fs::rename(staged, target);
        build[i] = 2;
    }

    // Every target: the game's own file of its current build, or the
    // translated file with that very file as its backup. The launcher: the
    // game's own of its current build, or the program with it moved aside.
    void expect_invariant(const std::string& when) {
        SCOPED_TRACE(when);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(NAMES[i]);
            const std::string target = read_file(game / TARGET_FILES[i]);
            if (target == own(i, build[i])) continue;
            EXPECT_EQ(target.size(), translated(i, build[i]).size());
            EXPECT_TRUE(target == translated(i, build[i])) << "neither the game's file nor its translation";
            EXPECT_TRUE(read_file(game / BACKUP_FILES[i]) == own(i, build[i])) << "the backup is not the game's file";
        }
        const std::string launcher = read_file(game / "DELTARUNE.exe");
        if (launcher != game_launcher(launcher_build)) {
            std::error_code ec;
            EXPECT_TRUE(fs::equivalent(game / "DELTARUNE.exe", LUMVALE_DEMO_EXE, ec) ||
                        launcher == read_file(LUMVALE_DEMO_EXE))
                << "DELTARUNE.exe is neither";
            EXPECT_EQ(read_file(game / "deltarune_original.exe"), game_launcher(launcher_build));
        }
    }

    void expect_translated(const std::string& when) {
        expect_invariant(when);
        SCOPED_TRACE(when);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(read_file(game / TARGET_FILES[i]) == translated(i, build[i])) << NAMES[i];
        EXPECT_EQ(setting("lv_version"), VERSION);
    }

    // What interrupted runs leave behind is gone once a later update has run.
    void expect_no_leftovers(const std::string& when) {
        SCOPED_TRACE(when);
        for (const auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << "left in the temporary folder: " << entry.path();
        for (const auto& entry : fs::recursive_directory_iterator(game))
            EXPECT_EQ(entry.path().string().find(".lumvale-tmp"), std::string::npos) << entry.path();
    }

    // Everything in the temporary folder but the archive an unfinished
    // update keeps for the next run.
    std::vector<std::string> staging_folders() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename() != "lumvale_download") found.push_back(entry.path().filename().string());
        return found;
    }

    // The uninstall steps, then the game as one whole build of its own.
    void uninstall() {
        test::ScopedEnv ini_env("LUMVALE_INI_PATH", ini.string());
        test::ScopedEnv home_env("HOME", (root / "home").string());
        test::ScopedEnv local_env("LOCALAPPDATA", (root / "Local").string());
        test::CommandRecorder recorder;
        ScopedCommandRunner scoped(recorder);
        EXPECT_EQ(do_uninstall(game, true, Platform::Other, recorder.pause()), std::vector<std::string>{});
        SCOPED_TRACE("after the uninstall");
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(read_file(game / TARGET_FILES[i]) == own(i, build[i])) << NAMES[i];
            EXPECT_FALSE(fs::exists(game / BACKUP_FILES[i])) << NAMES[i];
        }
        EXPECT_EQ(read_file(game / "DELTARUNE.exe"), game_launcher(launcher_build));
        EXPECT_FALSE(fs::exists(game / "deltarune_original.exe"));
        EXPECT_FALSE(fs::exists(game / "lumvale_update"));
    }

    std::string setting(const std::string& key) {
        std::istringstream lines(read_file(ini));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
        return "";
    }
    std::size_t patcher_runs() { return lines_of(patcher_log); }
    static std::size_t lines_of(const fs::path& file) {
        std::istringstream lines(read_file(file));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    }
    std::size_t record_lines() {
        std::istringstream lines(read_file(translated_record_path(game)));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    }

    fs::path root = create_temp_dir("lumvale_field_test_");
    fs::path game = root / "Games" / "DELTARUNE";
    fs::path ini = root / "settings" / "lumvale_updater.ini";
    fs::path tmp = root / "tmp";
    fs::path patcher_log = root / "patcher.log";
    fs::path patcher_script = root / "patcher.script";
    fs::path archive = root / "server/builds" / VERSION / "patch.zip";
    int build[4] = {1, 1, 1, 1};
    int launcher_build = 1;
    bool offline = false;  // the release server cannot be reached
    signing::SigningKey key =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::HttpServer server;

private:
    void publish(const std::string& name, const std::string& text) {
        write_file(root / "server/builds" / name, text);
        signing::write_signature_file(key, root / "server/builds" / name, name);
    }
    void put_launcher(const fs::path& path, int build_number) {
        write_file(path, game_launcher(build_number));
        fs::permissions(path, fs::perms(0755));
    }
};

// How a recovery attempt goes.
struct Outcome {
    std::string label;
    std::function<void(Field&)> arrange;  // before the attempt
    std::map<std::string, std::optional<std::string>> env;
    std::function<std::function<bool()>(Field&)> kill_when;  // empty: not killed
    bool succeeds = false;
    std::function<void(Field&)> repair;  // after a failed attempt, before the recovery that succeeds
};

std::vector<Outcome> outcomes(Update update, bool with_kill_points) {
    auto file_appears = [](const std::string& relative) {
        return [relative](Field& f) { return std::function<bool()>([&f, relative] { return fs::exists(f.game / relative); }); };
    };
    std::vector<Outcome> list = {
        {"succeeds", nullptr, {}, nullptr, true, nullptr},
        {"fails: no release on the server",
         [](Field& f) { fs::rename(f.archive, f.root / "aside.zip"); },
         {}, nullptr, false,
         [](Field& f) { fs::rename(f.root / "aside.zip", f.archive); }},
        {"fails: the server is down", [](Field& f) { f.offline = true; }, {}, nullptr, false,
         [](Field& f) { f.offline = false; }},
        {"fails: the patcher refuses the new build",
         [](Field& f) { write_file(f.patcher_script, "1 1 1 1 1 1 1 1"); },
         {}, nullptr, false, [](Field& f) { fs::remove(f.patcher_script); }},
        {"cancelled while the patcher runs",
         [](Field& f) { write_file(f.patcher_script, "20000:0 20000:0 20000:0 20000:0"); },
         {{"LUMVALE_DEMO_CLOSE_AT", "build:300"}}, nullptr, false, [](Field& f) { fs::remove(f.patcher_script); }},
    };
    if (update == Update::LauncherOnly) return list;
    list.push_back({"cancelled while the download stalls",
                    [](Field& f) {
                        test::HttpResponse stalled;
                        stalled.file = f.archive;
                        stalled.stall_after = 10;
                        f.server.on("/builds/" + VERSION + "/patch.zip", stalled);
                    },
                    {{"LUMVALE_DEMO_CLOSE_AT", "download:500"}}, nullptr, false,
                    [](Field& f) { f.server.clear_routes(); }});
    list.push_back({"killed while the patcher runs on ch1",
                    [](Field& f) { write_file(f.patcher_script, "0 5000:0"); },
                    {}, [](Field& f) { return std::function<bool()>([&f] { return f.patcher_runs() >= 2; }); }, false,
                    [](Field& f) { fs::remove(f.patcher_script); }});
    const char* backup_in_progress =
        update == Update::AllTargets ? "data.orig.win.lumvale-tmp" : "chapter1_windows/data.orig.win.lumvale-tmp";
    list.push_back({"killed while a stale backup is replaced", nullptr, {}, file_appears(backup_in_progress), false,
                    nullptr});
    if (!with_kill_points) return list;
    list.push_back({"killed while ch_sel's new file is written", nullptr, {}, file_appears("data.win.lumvale-tmp"),
                    false, nullptr});
    list.push_back({"killed right after ch3's new file is recorded", nullptr, {},
                    [](Field& f) { return std::function<bool()>([&f] { return f.record_lines() >= 7; }); }, false,
                    nullptr});
    list.push_back({"killed while ch4's new file is written", nullptr, {},
                    file_appears("chapter4_windows/data.win.lumvale-tmp"), false, nullptr});
    return list;
}

// The sequences whose recovery outcome begins with one of `kinds`
// ("succeeds", "fails", "cancelled", "killed").
void run_sequences(Update update, std::vector<std::string> kinds, bool with_kill_points = true) {
    // The translated game every sequence starts from.
    Field origin;
    origin.update();
    for (const Outcome& outcome : outcomes(update, with_kill_points)) {
        if (std::none_of(kinds.begin(), kinds.end(),
                         [&](const std::string& kind) { return outcome.label.rfind(kind, 0) == 0; }))
            continue;
        SCOPED_TRACE("recovery " + outcome.label);
        // A kill point that lasts only moments (a hard link about to be
        // renamed) can fall between two looks on a busy machine: the run then
        // completes, and the sequence starts over on a fresh folder.
        constexpr int KILL_ATTEMPTS = 5;
        std::unique_ptr<Field> field;
        test::ChildEnd end;
        for (int attempt = 1;; ++attempt) {
            field = std::make_unique<Field>();
            field->take_game_from(origin);
            field->expect_translated("as the update left it");
            field->game_update(update);
            if (outcome.arrange) outcome.arrange(*field);
            end = field->recover(outcome.env, outcome.kill_when ? outcome.kill_when(*field) : nullptr);
            if (!outcome.kill_when || end.killed || attempt == KILL_ATTEMPTS) break;
        }
        Field& f = *field;
        if (outcome.kill_when) {
            EXPECT_TRUE(end.killed) << "the recovery ended before the kill point";
        } else {
            EXPECT_EQ(end.exit_code, 0);
        }
        if (outcome.succeeds) {
            f.expect_translated("after the recovery");
            f.expect_no_leftovers("after the recovery");
        } else {
            f.expect_invariant("after the recovery that did not complete");
            if (!outcome.kill_when) {
                // A run that ended by itself removed its staging folder first
                // (a cancelled patcher or transfer does not hold it up).
                EXPECT_EQ(f.staging_folders(), std::vector<std::string>{});
            }
            if (outcome.repair) outcome.repair(f);
            EXPECT_EQ(f.recover().exit_code, 0);
            f.expect_translated("after the recovery that followed");
            f.expect_no_leftovers("after the recovery that followed");
        }
        f.uninstall();
    }
}

}  // namespace

// One suite per game update and kind of recovery outcome, so each stays short.
TEST(FieldSequences, EveryTargetThenARecoveryThatSucceedsOrFails) {
    run_sequences(Update::AllTargets, {"succeeds", "fails"});
}
TEST(FieldSequences, EveryTargetThenACancelledRecovery) { run_sequences(Update::AllTargets, {"cancelled"}); }
TEST(FieldSequences, EveryTargetThenAKilledRecovery) { run_sequences(Update::AllTargets, {"killed"}); }

TEST(FieldSequences, SomeTargetsThenARecoveryThatSucceedsOrFails) {
    run_sequences(Update::SomeTargets, {"succeeds", "fails"});
}
TEST(FieldSequences, SomeTargetsThenACancelledRecovery) { run_sequences(Update::SomeTargets, {"cancelled"}); }
TEST(FieldSequences, SomeTargetsThenAKilledRecovery) { run_sequences(Update::SomeTargets, {"killed"}, false); }

TEST(FieldSequences, TheLauncherOnlyThenARecoveryThatSucceedsOrFails) {
    run_sequences(Update::LauncherOnly, {"succeeds", "fails"});
}
TEST(FieldSequences, TheLauncherOnlyThenACancelledRecovery) { run_sequences(Update::LauncherOnly, {"cancelled"}); }

// Without any game update a recovery (started by hand, say) reinstalls the
// translation from the backups and keeps them: nothing is patched twice.
TEST(FieldSequences, RecoveryOfAnIntactTranslation) {
    Field f;
    f.update();
    EXPECT_EQ(f.recover().exit_code, 0);
    f.expect_translated("after the recovery");
    EXPECT_EQ(f.recover().exit_code, 0);
    f.expect_translated("after a second recovery");
    f.uninstall();
}

namespace {

// The screens the program's windows showed, in order ("update", "error", ...).
std::vector<std::string> screens_shown(const Field& f) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(f.root / "screens", ec)) names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = name.substr(name.find('-') + 1);
    return names;
}

bool shown(const Field& f, const std::string& screen) {
    const std::vector<std::string> names = screens_shown(f);
    return std::find(names.begin(), names.end(), screen) != names.end();
}

}  // namespace

// The store replaces a data file while an update is building the patched
// files (the patcher is at work on ch3, ch1 is done). The update must not put
// a translation of the file it read over the game's newer one, nor keep the
// newer one as the backup of a translation of the older one: it stops with
// its error screen, and the next run translates the new build.
TEST(FieldSequences, TheStoreReplacesAFileWhileTheUpdateBuilds) {
    struct Case {
        const char* label;
        bool translated_before;  // the update runs over an installed translation
    };
    const Case cases[] = {
        {"the first update (the targets are the game's files)", false},
        {"an update over the translation (built from the backups)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Field f;
        if (c.translated_before) f.update();
        fs::remove_all(f.root / "screens");
        // ch_sel and ch1 are patched at once; ch3's run takes a while.
        write_file(f.patcher_script, "0 0 3000:0 0");
        const std::size_t runs_before = f.patcher_runs();
        bool replaced = false;
        // The recovery wizard closes half a second after its worker is done,
        // once its last screen stands.
        const test::ChildEnd end = f.run(c.translated_before ? std::vector<std::string>{"--recover"}
                                                             : std::vector<std::string>{"--patch", "--wrapper"},
                                         {{"LUMVALE_DEMO_CLOSE_AT", c.translated_before ? "done:500" : ""}}, [&] {
                                             if (!replaced && f.patcher_runs() >= runs_before + 3) {
                                                 f.replace_target(1);
                                                 replaced = true;
                                             }
                                             return false;
                                         });
        ASSERT_TRUE(replaced) << "the update ended before the store came";
        EXPECT_FALSE(end.killed);
        f.expect_invariant("after the update the store interrupted");
        EXPECT_TRUE(shown(f, "error")) << "the update went on over a file it had not read";

        fs::remove(f.patcher_script);
        EXPECT_EQ(f.recover().exit_code, 0);
        f.expect_translated("after the next run");
        f.expect_no_leftovers("after the next run");
        f.uninstall();
    }
}

// Off Windows no guard keeps a second updater from running beside the first
// (the player starts it twice, or starts the game and the updater). Here the
// first one is still patching ch_sel when the second one installs the whole
// translation: the first must not then take the translated files for the
// game's own ones and keep them as the backups.
TEST(FieldSequences, TwoUpdatersAtOnce) {
    Field f;
    const fs::path slow_script = f.root / "slow.script";
    const fs::path slow_log = f.root / "slow.log";
    // Long enough for the second one to run from start to end meanwhile.
    write_file(slow_script, "20000:0");
    const std::unique_ptr<test::ChildProcess> slow =
        f.start({"--patch", "--wrapper"}, {{"DATAMEND_SCRIPT", slow_script.string()}, {"DATAMEND_LOG", slow_log.string()}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Field::lines_of(slow_log) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Field::lines_of(slow_log), 1u) << "the first updater never reached its patcher";

    f.update();  // the second one, from start to end
    const test::ChildEnd end = slow->wait(120s);
    EXPECT_FALSE(end.timed_out);
    f.expect_translated("after both updaters");
    f.uninstall();
}

// The program killed while the archive arrives (power cut, task manager): the
// next update continues the archive from the byte the killed one reached.
TEST(FieldSequences, AKilledDownloadIsContinuedByTheNextRun) {
    Field f;
    // A release of a few MiB, so that the kill falls inside its download.
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 4; ++i) members.emplace_back(std::string("patch/") + NAMES[i] + "/data.win.json", description(i));
    members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
    std::string noise(4 << 20, '\0');
    std::uint32_t seed = 4242;
    for (char& ch : noise) {
        seed = seed * 1664525u + 1013904223u;
        ch = static_cast<char>(seed >> 24);
    }
    members.emplace_back("patch/copy/noise.bin", noise);
    test::write_zip_with_libarchive(f.archive, members);
    signing::write_signature_file(f.key, f.archive, VERSION + "/patch.zip");

    constexpr std::uint64_t REACHED = 2 << 20;
    test::HttpResponse stalled;  // as a CDN, but the first answer stops after 2 MiB
    stalled.file = f.archive;
    stalled.etag = "\"release\"";
    stalled.ranges = true;
    stalled.stall_after = REACHED;
    test::HttpResponse whole = stalled;
    whole.stall_after.reset();
    const std::string path = "/builds/" + VERSION + "/patch.zip";
    f.server.on(path, std::vector<test::HttpResponse>{stalled, whole});

    const fs::path kept = f.tmp / "lumvale_download" / "patch.zip";
    const test::ChildEnd end = f.run({"--patch", "--wrapper"}, {}, [&] {
        std::error_code ec;
        const auto size = fs::file_size(kept, ec);
        return !ec && size >= REACHED;
    });
    EXPECT_TRUE(end.killed) << "the download ended before the kill";
    f.expect_invariant("after the killed download");

    f.update();
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : f.server.requests())
        if (request.path == path) ranges.push_back(request.header("Range"));
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + std::to_string(REACHED) + "-"}));
    f.expect_no_leftovers("after the update that continued");
    f.uninstall();
}
