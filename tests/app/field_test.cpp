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

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/takeover.h"
#include "field_extras.h"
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
const char* const BACKUP_FILES[] = {"data.orig.win", "chapter1_windows/data.orig.win", "chapter3_windows/data.orig.win",
                                    "chapter4_windows/data.orig.win"};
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
std::string game_launcher(int build) {
    return "#!/bin/sh\n# the game's launcher, build " + std::to_string(build) + "\nexit 0\n";
}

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
        publish_release({});
        server.serve_directory(root / "server");
    }

    // The signed release: a patch description per target, ru_data.json and
    // `extra` (archive member, content) beside them.
    void publish_release(const std::vector<std::pair<std::string, std::string>>& extra) {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 4; ++i)
            members.emplace_back(std::string("patch/") + NAMES[i] + "/data.win.json", description(i));
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        members.insert(members.end(), extra.begin(), extra.end());
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, VERSION + "/patch.zip");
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
        args.insert(args.end(),
                    {"--install-dir", game.string(), "--versions-url", base + "versions", "--base-url", base});
        std::map<std::string, std::optional<std::string>> all = {{"LUMVALE_INI_PATH", ini.string()},
                                                                 {"TMPDIR", tmp.string()},
                                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                                 {"LUMVALE_DEMO_CAPTURE", (root / "screens").string()},
                                                                 {"DATAMEND_LOG", patcher_log.string()},
                                                                 {"DATAMEND_SCRIPT", patcher_script.string()},
                                                                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                                 {"LUMVALE_DEMO_HOLD_FILE", held.string()},
                                                                 {"http_proxy", std::nullopt},
                                                                 {"HTTP_PROXY", std::nullopt},
                                                                 {"all_proxy", std::nullopt},
                                                                 {"ALL_PROXY", std::nullopt}};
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
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(read_file(game / TARGET_FILES[i]) == translated(i, build[i])) << NAMES[i];
        EXPECT_EQ(setting("lv_version"), VERSION);
    }

    // What interrupted runs leave behind is gone once a later update has run.
    void expect_no_leftovers(const std::string& when) {
        SCOPED_TRACE(when);
        for (const auto& entry : fs::directory_iterator(tmp))
            ADD_FAILURE() << "left in the temporary folder: " << entry.path();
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

    // The uninstall steps; their entries.
    std::vector<std::string> uninstall_steps() {
        test::ScopedEnv ini_env("LUMVALE_INI_PATH", ini.string());
        test::ScopedEnv home_env("HOME", (root / "home").string());
        test::ScopedEnv local_env("LOCALAPPDATA", (root / "Local").string());
        test::ScopedEnv tmp_env("TMPDIR", tmp.string());
        test::CommandRecorder recorder;
        ScopedCommandRunner scoped(recorder);
        return do_uninstall(game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
    }

    // The uninstall steps, then the game as one whole build of its own.
    void uninstall() {
        EXPECT_EQ(uninstall_steps(), std::vector<std::string>{});
        expect_uninstalled();
    }

    void expect_uninstalled() {
        SCOPED_TRACE("after the uninstall");
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(read_file(game / TARGET_FILES[i]) == own(i, build[i])) << NAMES[i];
            EXPECT_FALSE(fs::exists(game / BACKUP_FILES[i])) << NAMES[i];
        }
        EXPECT_EQ(read_file(game / "DELTARUNE.exe"), game_launcher(launcher_build));
        EXPECT_FALSE(fs::exists(game / "deltarune_original.exe"));
        EXPECT_FALSE(fs::exists(game / "lumvale_update"));
        EXPECT_FALSE(fs::exists(game / "ru_data.json"));
        // No translated bytes left behind by an interrupted run either.
        for (const auto& entry : fs::recursive_directory_iterator(game))
            EXPECT_EQ(entry.path().string().find(".lumvale-tmp"), std::string::npos) << entry.path();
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

    fs::path root = create_temp_dir("lumvale_field_test_");
    fs::path game = root / "Games" / "DELTARUNE";
    fs::path ini = root / "settings" / "lumvale_updater.ini";
    fs::path tmp = root / "tmp";
    fs::path patcher_log = root / "patcher.log";
    fs::path patcher_script = root / "patcher.script";
    // Made by the program where it holds at LUMVALE_DEMO_HOLD_AT.
    fs::path held = root / "held";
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
    // Killed while the program holds at a step point: reached on every file
    // system, however short the step lasts there.
    // `half_made`: the temporary sibling the step has flushed, checked while held.
    auto killed_at = [](const std::string& label, const std::string& point, const std::string& half_made) {
        auto kill_when = [half_made](Field& f) {
            return std::function<bool()>([&f, half_made] {
                if (!fs::exists(f.held)) return false;
                EXPECT_TRUE(fs::exists(f.game / half_made)) << "held elsewhere: no " << half_made;
                return true;
            });
        };
        return Outcome{label, nullptr, {{"LUMVALE_DEMO_HOLD_AT", point}}, kill_when, false, nullptr};
    };
    std::vector<Outcome> list = {
        {"succeeds", nullptr, {}, nullptr, true, nullptr},
        {"fails: no release on the server",
         [](Field& f) { fs::rename(f.archive, f.root / "aside.zip"); },
         {},
         nullptr,
         false,
         [](Field& f) { fs::rename(f.root / "aside.zip", f.archive); }},
        {"fails: the server is down",
         [](Field& f) { f.offline = true; },
         {},
         nullptr,
         false,
         [](Field& f) { f.offline = false; }},
        {"fails: the patcher refuses the new build",
         [](Field& f) { write_file(f.patcher_script, "1 1 1 1 1 1 1 1"); },
         {},
         nullptr,
         false,
         [](Field& f) { fs::remove(f.patcher_script); }},
        {"cancelled while the patcher runs",
         [](Field& f) { write_file(f.patcher_script, "20000:0 20000:0 20000:0 20000:0"); },
         {{"LUMVALE_DEMO_CLOSE_AT", "build:300"}},
         nullptr,
         false,
         [](Field& f) { fs::remove(f.patcher_script); }},
    };
    if (update == Update::LauncherOnly) return list;
    list.push_back({"cancelled while the download stalls",
                    [](Field& f) {
                        test::HttpResponse stalled;
                        stalled.file = f.archive;
                        stalled.stall_after = 10;
                        f.server.on("/builds/" + VERSION + "/patch.zip", stalled);
                    },
                    {{"LUMVALE_DEMO_CLOSE_AT", "download:500"}},
                    nullptr,
                    false,
                    [](Field& f) { f.server.clear_routes(); }});
    // A folder of scripts: each target follows its own (targets run side by side).
    list.push_back({"killed while the patcher runs on ch1",
                    [](Field& f) { write_file(f.patcher_script / "ch1", "5000:0"); },
                    {},
                    [](Field& f) { return std::function<bool()>([&f] { return f.patcher_runs() >= 2; }); },
                    false,
                    [](Field& f) { fs::remove_all(f.patcher_script); }});
    // The first target whose backup the game update made stale.
    const bool all = update == Update::AllTargets;
    list.push_back(killed_at("killed while a stale backup is replaced",
                             all ? "install:ch_sel:backup:staged" : "install:ch1:backup:staged",
                             all ? "data.orig.win.lumvale-tmp" : "chapter1_windows/data.orig.win.lumvale-tmp"));
    if (!with_kill_points) return list;
    list.push_back(
        killed_at("killed while ch_sel's new file is written", "install:ch_sel:staged", "data.win.lumvale-tmp"));
    list.push_back(killed_at("killed right after ch3's new file is recorded", "install:ch3:recorded",
                             "chapter3_windows/data.win.lumvale-tmp"));
    list.push_back(killed_at("killed while ch4's new file is written", "install:ch4:staged",
                             "chapter4_windows/data.win.lumvale-tmp"));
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
        Field f;
        f.take_game_from(origin);
        f.expect_translated("as the update left it");
        f.game_update(update);
        if (outcome.arrange) outcome.arrange(f);
        const test::ChildEnd end = f.recover(outcome.env, outcome.kill_when ? outcome.kill_when(f) : nullptr);
        std::error_code ignored;
        fs::remove(f.held, ignored);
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
    for (const auto& entry : fs::directory_iterator(f.root / "screens", ec))
        names.push_back(entry.path().stem().string());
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
        write_file(f.patcher_script / "ch3", "3000:0");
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

        fs::remove_all(f.patcher_script);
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
    // Long enough for the second one to run from start to end meanwhile (a
    // folder: ch_sel's own steps; the other targets are done at once).
    write_file(slow_script / "ch_sel", "20000:0");
    const std::unique_ptr<test::ChildProcess> slow = f.start(
        {"--patch", "--wrapper"}, {{"DATAMEND_SCRIPT", slow_script.string()}, {"DATAMEND_LOG", slow_log.string()}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_file(slow_log).find("ch_sel.win") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(read_file(slow_log).find("ch_sel.win"), std::string::npos) << "the first updater never reached ch_sel";

    f.update();  // the second one, from start to end
    const test::ChildEnd end = slow->wait(120s);
    EXPECT_FALSE(end.timed_out);
    f.expect_translated("after both updaters");
    f.uninstall();
}

namespace {

using namespace lumvale::field;

// The store's new build of any file, put in place by a rename.
void store_writes(Field& f, const std::string& relative, const std::string& content) {
    const fs::path target = f.game / relative;
    const fs::path staged = fs::path(target) += ".store-download";
    write_file(staged, content);
    fs::rename(staged, target);
}

// An older build of the program, as it may lie anywhere it once took over.
std::string older_program_build() {
    return "MZ an older build of the translation updater " +
           std::string(reinterpret_cast<const char*>(PROGRAM_SIGNATURE), PROGRAM_SIGNATURE_SIZE);
}

// Limits the size of any file this process writes (a full disk for a copy;
// a rename writes nothing) until the end of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace

// The release's extra files: a game file one of them replaces is kept before
// it is replaced and comes back with the uninstall, a file the translation
// added goes, and a file the game itself has changed since is the game's and
// stays, whatever update or recovery ran in between.
TEST(FieldSequences, ExtraFilesOfTheRelease) {
    struct Case {
        const char* label;
        std::function<void(Field&)> between;  // after the update, before the uninstall
        std::string lang_en_after;            // LANG_EN after the uninstall
        std::optional<std::string> lang_ru_after;
    };
    const Case cases[] = {
        {"the update, then the uninstall", nullptr, game_lang("en", 1), std::nullopt},
        // The translated file is never kept as the game's one.
        {"a recovery of the intact translation in between",
         [](Field& f) {
             EXPECT_EQ(f.recover().exit_code, 0);
             f.expect_translated("after the recovery");
         },
         game_lang("en", 1), std::nullopt},
        {"the game updates the replaced file", [](Field& f) { store_writes(f, LANG_EN, game_lang("en", 2)); },
         game_lang("en", 2), std::nullopt},
        {"the game updates the replaced file, then a recovery",
         [](Field& f) {
             store_writes(f, LANG_EN, game_lang("en", 2));
             EXPECT_EQ(f.recover().exit_code, 0);
             EXPECT_EQ(read_file(f.game / LANG_EN), TRANSLATED_LANG_EN);
         },
         game_lang("en", 2), std::nullopt},
        {"the game brings a file of its own where the translation added one",
         [](Field& f) { store_writes(f, LANG_RU, game_lang("ru", 2)); }, game_lang("en", 1), game_lang("ru", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Field f;
        write_file(f.game / LANG_EN, game_lang("en", 1));
        f.publish_release({{"patch/copy/chapter3/lang/lang_en.json", TRANSLATED_LANG_EN},
                           {"patch/copy/chapter3/lang/lang_ru.json", ADDED_LANG_RU}});
        f.update();
        EXPECT_EQ(read_file(f.game / LANG_EN), TRANSLATED_LANG_EN);
        EXPECT_EQ(read_file(f.game / LANG_RU), ADDED_LANG_RU);
        if (c.between) c.between(f);

        f.uninstall();
        EXPECT_EQ(read_file(f.game / LANG_EN), c.lang_en_after);
        EXPECT_EQ(fs::exists(f.game / LANG_RU), c.lang_ru_after.has_value());
        if (c.lang_ru_after) {
            EXPECT_EQ(read_file(f.game / LANG_RU), *c.lang_ru_after);
        }
    }
}

// An update killed while it writes a translated data file leaves that file's
// temporary sibling; the uninstall that follows (no update in between)
// leaves no translated byte behind. The update is held at the step point
// where the sibling is flushed, so the kill lands there on any file system.
TEST(FieldSequences, TheUninstallAfterAKilledUpdate) {
    const char* const sibling = "chapter4_windows/data.win.lumvale-tmp";
    Field f;
    const test::ChildEnd end = f.run({"--patch", "--wrapper"}, {{"LUMVALE_DEMO_HOLD_AT", "install:ch4:staged"}},
                                     [&f] { return fs::exists(f.held); });
    std::error_code ignored;
    fs::remove(f.held, ignored);
    ASSERT_TRUE(end.killed) << "the update ended before it reached its kill point";
    EXPECT_TRUE(fs::exists(f.game / sibling));
    f.expect_invariant("after the killed update");
    f.uninstall();
}

// The uninstall gives the data files back on a disk with no room for a copy
// of one: each backup, the game's own file of this build, is renamed into place.
TEST(FieldSequences, TheUninstallNeedsNoRoomForACopy) {
    Field f;
    f.update();
    f.game_update(Update::SomeTargets);
    EXPECT_EQ(f.recover().exit_code, 0);
    f.expect_translated("after the recovery");
    std::vector<std::string> errors;
    {
        const FileSizeLimit full(64 * 1024);  // far below a data file (1 MiB)
        errors = f.uninstall_steps();
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    f.expect_uninstalled();
}

// Damage an older build of the program left: it took the launcher's place
// twice, so the moved launcher is a build of the program too. That is never
// put back as the game's launcher, and the report says so; where the game
// has brought its own launcher meanwhile, that one stays and nothing is said.
TEST(FieldSequences, AProgramBuildInTheMovedLaunchersPlace) {
    for (const bool game_brought_its_launcher : {false, true}) {
        SCOPED_TRACE(game_brought_its_launcher ? "the game's own launcher in DELTARUNE.exe"
                                               : "the program in DELTARUNE.exe");
        Field f;
        f.update();
        write_file(f.game / "deltarune_original.exe", older_program_build());
        if (game_brought_its_launcher) f.game_update(Update::LauncherOnly);

        const std::vector<std::string> errors = f.uninstall_steps();

        EXPECT_FALSE(fs::exists(f.game / "deltarune_original.exe"));
        EXPECT_NE(read_file(f.game / "DELTARUNE.exe"), older_program_build());
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(read_file(f.game / TARGET_FILES[i]) == own(i, 1)) << NAMES[i];
            EXPECT_FALSE(fs::exists(f.game / BACKUP_FILES[i])) << NAMES[i];
        }
        if (game_brought_its_launcher) {
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_EQ(read_file(f.game / "DELTARUNE.exe"), game_launcher(2));
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0],
                      "Восстановление запускающего файла: " + program_in_moved_launcher(f.game / "DELTARUNE.exe"));
        }
    }
}

// A new game build drops a chapter's data file: the uninstall does not make
// it again from the backup of the older build, whether the game replaced
// other files too (the record then tells of the new build) or the
// translation was installed by a build that kept no record.
TEST(FieldSequences, AChapterTheGameRemoved) {
    for (const bool with_record : {true, false}) {
        SCOPED_TRACE(with_record ? "with the record" : "installed by a build that kept no record");
        Field f;
        f.update();
        if (with_record) {
            f.replace_target(1);
        } else {
            fs::remove(translated_record_path(f.game));
        }
        fs::remove(f.game / TARGET_FILES[3]);

        EXPECT_EQ(f.uninstall_steps(), std::vector<std::string>{});

        EXPECT_FALSE(fs::exists(f.game / TARGET_FILES[3]));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_file(f.game / TARGET_FILES[i]) == own(i, f.build[i])) << NAMES[i];
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(f.game / BACKUP_FILES[i])) << NAMES[i];
        EXPECT_FALSE(fs::exists(f.game / "lumvale_update"));
    }
}

// A newest version in the settings file that is no version string (edited by
// hand): never newer than the installed one, so the update and the recovery
// ask the server, as always, and install what it names.
TEST(FieldSequences, ANewestVersionThatIsNoVersion) {
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "the recovery" : "the update");
        Field f;
        write_file(f.ini, "[LUMVALE]\nlv_version = 0\nlv_latest_version = beta\n");
        if (recovery) {
            EXPECT_EQ(f.recover().exit_code, 0);
            f.expect_translated("after the recovery");
        } else {
            f.update();
        }
        EXPECT_EQ(f.setting("lv_latest_version"), VERSION);
        f.uninstall();
    }
}

// The program killed while the archive arrives (power cut, task manager): the
// next update continues the archive from the byte the killed one reached.
TEST(FieldSequences, AKilledDownloadIsContinuedByTheNextRun) {
    Field f;
    // A release of a few MiB, so that the kill falls inside its download.
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 4; ++i)
        members.emplace_back(std::string("patch/") + NAMES[i] + "/data.win.json", description(i));
    members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
    const std::string noise = test::incompressible_bytes(4 << 20, 4242);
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
    EXPECT_EQ(ranges,
              (std::vector<std::optional<std::string>>{std::nullopt, "bytes=" + std::to_string(REACHED) + "-"}));
    f.expect_no_leftovers("after the update that continued");
    f.uninstall();
}
