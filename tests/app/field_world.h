// A player's game folder with the built program, for field sequences that
// are told as steps: the game's store replacing files, updates, recoveries
// and uninstalls run as real processes of the demo build (offscreen window,
// its buttons and boxes pressed by the demo capture, cut off or held at named
// points), the stand-in patcher, and a loopback release server with signed
// releases. The folder is laid out as on Windows. The world knows which
// build of the game each file belongs to, and `problems` compares the bytes
// of every file with that, so that a test can look after every step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patching/translated.h"
#include "platform/fs.h"
#include "platform/tempdir.h"
#include "release/signing.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace lumvale::field {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int TARGETS = 4;
inline const char* const NAMES[TARGETS] = {"ch_sel", "ch1", "ch3", "ch4"};
inline const char* const TARGET_FILES[TARGETS] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                                                  "chapter4_windows/data.win"};
inline const char* const BACKUP_FILES[TARGETS] = {"data.orig.win", "chapter1_windows/data.orig.win",
                                                  "chapter3_windows/data.orig.win", "chapter4_windows/data.orig.win"};
inline constexpr std::size_t DATA_SIZE = 256 << 10;

// The patch description of a target in a release; the stand-in patcher
// appends it to the game's file, marker included.
inline std::string description(int i, const std::string& version) {
    return std::string("lumvale_translation_version ") + NAMES[i] + " " + version + "\n";
}

// The game's own data file of a game build. Builds of one parity have one
// size, and an even build is as long as the translation of an odd one, so
// that sizes alone tell nothing.
inline std::string own(int i, int build) {
    std::string data = "GAME build " + std::to_string(build) + " " + NAMES[i] + "\n";
    const std::string pattern = " build" + std::to_string(build) + NAMES[i];
    const std::size_t size = DATA_SIZE + (build % 2 == 0 ? description(i, "1.1").size() : 0);
    while (data.size() < size) data += pattern;
    data.resize(size);
    return data;
}

inline std::string translated(int i, int build, const std::string& version) {
    return own(i, build) + description(i, version);
}

inline std::string game_launcher(int build) {
    return "#!/bin/sh\n# the game's launcher, build " + std::to_string(build) + "\nexit 0\n";
}

// What a data file holds, in words: "the game's build 3", "the translation
// 1.1 of build 3", "build 3 translated twice", "unknown bytes".
inline std::string identify(int i, const std::string& bytes) {
    const std::string head = "GAME build ";
    if (bytes.empty()) return "nothing";
    if (bytes.rfind(head, 0) != 0) return "unknown bytes (" + std::to_string(bytes.size()) + ")";
    const int build = std::atoi(bytes.c_str() + head.size());
    const std::string game = own(i, build);
    if (bytes.size() < game.size() || bytes.compare(0, game.size(), game) != 0)
        return "unknown bytes (" + std::to_string(bytes.size()) + ")";
    if (bytes.size() == game.size()) return "the game's build " + std::to_string(build);
    std::string rest = bytes.substr(game.size());
    int times = 0;
    std::string versions;
    const std::string marker = "lumvale_translation_version ";
    for (std::size_t at = 0; (at = rest.find(marker, at)) != std::string::npos; at += marker.size()) {
        ++times;
        const std::size_t end = rest.find('\n', at);
        versions += (versions.empty() ? "" : "+") + rest.substr(at + marker.size(), end - at - marker.size());
    }
    if (times == 1) return "the translation (" + versions + ") of build " + std::to_string(build);
    return "build " + std::to_string(build) + " translated " + std::to_string(times) + " times (" + versions + ")";
}

// A run of the program and how it ended.
struct ProgramRun {
    test::ChildEnd end;
    bool died_at_point = false;        // ended itself at the named kill point
    std::vector<std::string> screens;  // "update", "updated", "error", "box-information", ...
    bool showed(const std::string& screen) const {
        return std::find(screens.begin(), screens.end(), screen) != screens.end();
    }
};

// How a run of the program is disturbed.
struct Disturbance {
    std::string kill_at;   // a named point (LUMVALE_DEMO_KILL_AT), empty: none
    std::string close_at;  // LUMVALE_DEMO_CLOSE_AT, empty: the default
    bool offline = false;  // the release server cannot be reached
    bool patcher_refuses = false;
    bool archive_missing = false;
    bool decline = false;              // the recovery wizard is answered «Отмена»
    std::string hold_at;               // a named point to hold the run at
    std::function<void()> while_held;  // what happens while it is held
};

class World {
public:
    World() {
        for (int i = 0; i < TARGETS; ++i) {
            build[i] = 1;
            history[i].insert(1);
            test::write_file(game / TARGET_FILES[i], own(i, 1));
        }
        put_launcher(game / "DELTARUNE.exe", 1);
        fs::create_directories(tmp);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        test::write_file(ini, "[LUMVALE]\nlv_version = 0\nlv_latest_version = 0\n");
        publish("1.0");
        publish("1.1");
        server.serve_directory(root / "server");
    }
    ~World() {
        server.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // --- the player's installer and the team's releases -------------------

    // What the translation's installer lays down: the patcher kit, and the
    // program in the launcher's place with the game's launcher moved aside.
    void lay_down_program() {
        fs::create_directories(game / "lumvale_update/bin/win");
        fs::copy_file(LUMVALE_STAND_IN_PATCHER, game / "lumvale_update/bin/win/Datamend.exe",
                      fs::copy_options::overwrite_existing);
        if (!program_in_launcher()) {
            fs::rename(game / "DELTARUNE.exe", game / "deltarune_original.exe");
            std::error_code ec;
            fs::create_hard_link(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe", ec);
            if (ec) fs::copy_file(LUMVALE_DEMO_EXE, game / "DELTARUNE.exe");
        }
    }

    // An older build of the program that kept no record installed
    // translation `version` over the game's current files.
    void older_build_install(const std::string& version) {
        lay_down_program();
        for (int i = 0; i < TARGETS; ++i) {
            if (build[i] == 0) continue;
            test::write_file(game / BACKUP_FILES[i], own(i, build[i]));
            test::write_file(game / TARGET_FILES[i], translated(i, build[i], version));
        }
        std::error_code ignored;
        fs::remove(translated_record_path(game), ignored);
        test::write_file(game / "ru_data.json", "{\"ru\": true}\n");
        set_versions(version);
    }

    void publish(const std::string& version) {
        published.push_back(version);
        std::string list;
        for (const std::string& v : published) list += v + "\n";
        write_signed("versions", list, "versions");
        write_release(version);
    }
    // Every published release carries `members` (archive member, content)
    // beside its data file descriptions from now on.
    void add_release_files(const std::vector<std::pair<std::string, std::string>>& members) {
        extra_members.insert(extra_members.end(), members.begin(), members.end());
        for (const std::string& version : published) write_release(version);
    }
    void write_release(const std::string& version) {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < TARGETS; ++i)
            members.emplace_back(std::string("patch/") + NAMES[i] + "/data.win.json", description(i, version));
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        members.insert(members.end(), extra_members.begin(), extra_members.end());
        const fs::path archive = archive_of(version);
        fs::create_directories(archive.parent_path());
        test::write_zip_with_libarchive(archive, members);
        signing::write_signature_file(key, archive, version + "/patch.zip");
    }
    const std::string& newest() const { return published.back(); }
    fs::path archive_of(const std::string& version) const { return root / "server/builds" / version / "patch.zip"; }

    // --- the game's store ----------------------------------------------------

    // A new build of target i put in place by a rename, as stores do.
    void store_new_build(int i) { store_put(i, ++last_build); }
    // Target i goes back to an older build's bytes (a store's verify or roll-back).
    void store_old_build(int i, int b) { store_put(i, b); }
    // Target i goes (a build that dropped the chapter).
    void store_remove(int i) {
        std::error_code ignored;
        fs::remove(game / TARGET_FILES[i], ignored);
        build[i] = 0;
        changed_since_install = true;
    }
    void store_new_launcher() {
        const int b = ++last_build;
        const fs::path staged = game / "DELTARUNE.exe.store-download";
        put_launcher(staged, b);
        fs::rename(staged, game / "DELTARUNE.exe");
        launcher_build = b;
    }

    // Any other file of the game (not a data file) in its new build, put in
    // place by a rename.
    void store_write(const fs::path& relative, const std::string& content) {
        const fs::path file = game / relative;
        const fs::path staged = fs::path(file) += ".store-download";
        test::write_file(staged, content);
        fs::rename(staged, file);
    }

    // --- the program -------------------------------------------------------

    // The update the game asks for (the launcher wrapper's window).
    ProgramRun update(const Disturbance& d = {}) { return run_window({"--patch", "--wrapper"}, d, ""); }
    // The recovery wizard started by the agent. It closes a moment after its
    // run is done, once the window has shown the outcome.
    ProgramRun recover(const Disturbance& d = {}) { return run_window({"--recover"}, d, "done:300"); }
    // The uninstaller, its boxes answered "Удалить" and "OK".
    ProgramRun uninstall(const Disturbance& d = {}) {
        // A name of the program of its own: the uninstaller deletes the file it ran from.
        const fs::path program = root / "program" / "lumvale-updater";
        fs::create_directories(program.parent_path());
        std::error_code ec;
        fs::remove(program, ec);
        fs::create_hard_link(LUMVALE_DEMO_EXE, program, ec);
        if (ec) fs::copy_file(LUMVALE_DEMO_EXE, program);
        return run(program, {"--uninstall"}, d, "");
    }

    // The program started from a file of its own (`program`), as a player
    // starts a copy they downloaded.
    ProgramRun run_from(const fs::path& program, std::vector<std::string> args, const Disturbance& d = {}) {
        return run(program, std::move(args), d, "");
    }

    // The watch agent started from `program`, told of the world's server; the
    // caller waits for it.
    std::unique_ptr<test::ChildProcess> start_agent(const fs::path& program) {
        const std::vector<std::string> args = {"--watch",     "--interval", "1",       "--install-dir",
                                               game.string(), "--base-url", base_url()};
        return std::make_unique<test::ChildProcess>(program, args,
                                                    environment({}, "", root / "screens" / std::to_string(++runs)));
    }

    // --- what is on disk ---------------------------------------------------

    std::string read(const fs::path& relative) const { return test::read_file_or_empty(game / relative); }
    bool exists(const fs::path& relative) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(game / relative, ec));
    }
    bool program_in_launcher() const {
        std::error_code ec;
        return fs::equivalent(game / "DELTARUNE.exe", LUMVALE_DEMO_EXE, ec) ||
               read("DELTARUNE.exe") == test::read_file_or_empty(LUMVALE_DEMO_EXE);
    }
    std::string setting(const std::string& key) const {
        std::istringstream lines(test::read_file_or_empty(ini));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
        return "";
    }
    void set_versions(const std::string& version) {
        test::write_file(ini, "[LUMVALE]\nlv_version = " + version + "\nlv_latest_version = " + version + "\n");
    }
    bool is_translation(int i, const std::string& bytes) const {
        if (build[i] == 0) return false;
        for (const std::string& v : published)
            if (bytes == translated(i, build[i], v)) return true;
        return false;
    }
    bool all_translated() const {
        for (int i = 0; i < TARGETS; ++i)
            if (build[i] != 0 && !is_translation(i, read(TARGET_FILES[i]))) return false;
        return true;
    }

    // Every target holds the game's own file of its current build (none where
    // the game has none) or the translation made once from it, with that very
    // file as its backup; no backup holds anything but a game's own file; the
    // launcher is the game's own or the program with the game's own moved
    // aside; and the settings never call a translation installed that the
    // game's files do not hold.
    std::vector<std::string> problems() const {
        std::vector<std::string> found;
        for (int i = 0; i < TARGETS; ++i) {
            const std::string name = NAMES[i];
            const std::string target = read(TARGET_FILES[i]);
            const bool has_backup = exists(BACKUP_FILES[i]);
            const std::string backup = read(BACKUP_FILES[i]);
            if (build[i] == 0) {
                if (exists(TARGET_FILES[i]))
                    found.push_back(name + ": the game removed it, yet it holds " + identify(i, target));
            } else if (!exists(TARGET_FILES[i])) {
                found.push_back(name + ": gone, the game's build " + std::to_string(build[i]) + " is lost");
            } else if (target != own(i, build[i])) {
                if (!is_translation(i, target)) {
                    found.push_back(name + ": holds " + identify(i, target) + " while the game is build " +
                                    std::to_string(build[i]));
                } else if (backup != own(i, build[i])) {
                    found.push_back(name + ": translated, but its backup holds " +
                                    (has_backup ? identify(i, backup) : std::string("nothing")));
                }
                continue;
            }
            if (has_backup) {
                const std::string what = identify(i, backup);
                if (what.rfind("the game's build ", 0) != 0) found.push_back(name + ": its backup holds " + what);
            }
        }
        if (read("DELTARUNE.exe") != game_launcher(launcher_build)) {
            if (!program_in_launcher()) found.push_back("DELTARUNE.exe is neither the game's launcher nor the program");
            else if (read("deltarune_original.exe") != game_launcher(launcher_build))
                found.push_back("the program stands in DELTARUNE.exe without the game's launcher beside it");
        }
        if (setting("lv_version") == newest() && !changed_since_install && !all_translated())
            found.push_back("the settings say " + newest() + " is installed over a game that is not translated");
        return found;
    }

    // After a completed uninstall: the game's own files of its current
    // builds, nothing of the program's left.
    std::vector<std::string> uninstalled_problems() const {
        std::vector<std::string> found = problems();
        for (int i = 0; i < TARGETS; ++i) {
            if (build[i] != 0 && read(TARGET_FILES[i]) != own(i, build[i]))
                found.push_back(std::string(NAMES[i]) + ": not given back, holds " +
                                identify(i, read(TARGET_FILES[i])));
            if (exists(BACKUP_FILES[i])) found.push_back(std::string(NAMES[i]) + ": its backup is left");
        }
        if (read("DELTARUNE.exe") != game_launcher(launcher_build)) found.push_back("DELTARUNE.exe is not the game's");
        for (const char* file :
             {"deltarune_original.exe", "DELTARUNE.exe.lumvale-old", "lumvale_update", "ru_data.json", "update.exe"})
            if (exists(file)) found.push_back(std::string(file) + " is left");
        std::error_code ec;
        for (fs::recursive_directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find(".lumvale-tmp") != std::string::npos)
                found.push_back(it->path().lexically_relative(game).string() + " is left");
        if (setting("lv_version") != "0") found.push_back("lv_version is " + setting("lv_version"));
        return found;
    }

    // Every target the translation of `version` (the newest release when
    // empty), recorded as installed; a chapter the game removed left absent,
    // its backup gone.
    std::vector<std::string> translated_problems(std::string version = {}) const {
        if (version.empty()) version = newest();
        std::vector<std::string> found = problems();
        for (int i = 0; i < TARGETS; ++i) {
            if (build[i] != 0 && read(TARGET_FILES[i]) != translated(i, build[i], version))
                found.push_back(std::string(NAMES[i]) + ": not translated, holds " +
                                identify(i, read(TARGET_FILES[i])));
            if (build[i] == 0 && exists(BACKUP_FILES[i]))
                found.push_back(std::string(NAMES[i]) + ": the game removed it, yet its backup is left");
        }
        if (setting("lv_version") != version) found.push_back("lv_version is " + setting("lv_version"));
        return found;
    }

    // The model's view after a step: a game wholly translated again is no
    // longer "changed since the install".
    void settle() {
        if (all_translated()) changed_since_install = false;
    }

    fs::path root = create_temp_dir("lumvale_field_");
    fs::path game = root / "Games" / "DELTARUNE";
    fs::path ini = root / "settings" / "lumvale_updater.ini";
    fs::path tmp = root / "tmp";
    fs::path patcher_script = root / "patcher.script";
    fs::path hold_file = root / "held";
    int build[TARGETS] = {};
    std::set<int> history[TARGETS];
    int launcher_build = 1;
    int last_build = 1;
    // The game's store replaced a data file since the translation was last
    // wholly in place (so the settings may name a version the files lack).
    bool changed_since_install = false;
    std::vector<std::string> published;
    std::vector<std::pair<std::string, std::string>> extra_members;
    signing::SigningKey key =
        signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    test::HttpServer server;

private:
    void store_put(int i, int b) {
        const fs::path target = game / TARGET_FILES[i];
        const fs::path staged = fs::path(target) += ".store-download";
        test::write_file(staged, own(i, b));
        fs::rename(staged, target);
        build[i] = b;
        history[i].insert(b);
        changed_since_install = true;
    }

    void put_launcher(const fs::path& path, int b) {
        test::write_file(path, game_launcher(b));
        fs::permissions(path, fs::perms(0755));
    }

    void write_signed(const std::string& name, const std::string& text, const std::string& context) {
        test::write_file(root / "server/builds" / name, text);
        signing::write_signature_file(key, root / "server/builds" / name, context);
    }

    ProgramRun run_window(std::vector<std::string> args, const Disturbance& d, const std::string& default_close) {
        return run(LUMVALE_DEMO_EXE, std::move(args), d, d.close_at.empty() ? default_close : d.close_at);
    }

    // The release server's base URL as a run is told of it.
    std::string base_url(const Disturbance& d = {}) {
        return d.offline ? "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/builds/"
                         : server.url("/builds/");
    }

    // What every run of the program is started with: the player's own files
    // under the world's root, the demo build's step points and capture.
    std::map<std::string, std::optional<std::string>> environment(const Disturbance& d, const std::string& close_at,
                                                                  const fs::path& screens) const {
        return {{"LUMVALE_INI_PATH", ini.string()},
                {"TMPDIR", tmp.string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"LUMVALE_DEMO_CAPTURE", screens.string()},
                {"DATAMEND_SCRIPT", patcher_script.string()},
                {"DATAMEND_LOG", std::nullopt},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"HOME", (root / "home").string()},
                {"LOCALAPPDATA", (root / "Local").string()},
                {"LUMVALE_DEMO_CLOSE_AT", close_at},
                {"LUMVALE_DEMO_KILL_AT", d.kill_at},
                {"LUMVALE_DEMO_HOLD_AT", d.hold_at},
                {"LUMVALE_DEMO_HOLD_FILE", hold_file.string()},
                {"LUMVALE_DEMO_DECLINE", d.decline ? std::optional<std::string>("1") : std::nullopt},
                {"http_proxy", std::nullopt},
                {"HTTP_PROXY", std::nullopt},
                {"https_proxy", std::nullopt},
                {"HTTPS_PROXY", std::nullopt},
                {"all_proxy", std::nullopt},
                {"ALL_PROXY", std::nullopt}};
    }

    ProgramRun run(const fs::path& program, std::vector<std::string> args, const Disturbance& d,
                   const std::string& close_at) {
        const std::string base = base_url(d);
        args.insert(args.end(),
                    {"--install-dir", game.string(), "--versions-url", base + "versions", "--base-url", base});
        const fs::path screens = root / "screens" / std::to_string(++runs);
        const std::map<std::string, std::optional<std::string>> env = environment(d, close_at, screens);
        std::error_code ignored;
        fs::remove(patcher_script, ignored);
        if (d.patcher_refuses) test::write_file(patcher_script, "1 1 1 1 1 1 1 1");
        const fs::path archive = archive_of(newest());
        if (d.archive_missing) fs::rename(archive, root / "aside.zip");

        ProgramRun result;
        {
            test::ChildProcess child(program, args, env);
            bool held = false;
            result.end = child.wait(120s, [&] {
                if (!held && d.while_held && fs::exists(hold_file)) {
                    held = true;
                    d.while_held();
                    fs::remove(hold_file);
                }
                return false;
            });
        }
        EXPECT_FALSE(result.end.timed_out) << "the program did not end";
        result.died_at_point = !result.end.killed && result.end.exit_code == -1;
        if (d.archive_missing) fs::rename(root / "aside.zip", archive);
        fs::remove(patcher_script, ignored);
        fs::remove(hold_file, ignored);
        std::vector<std::string> names;
        for (fs::directory_iterator it(screens, ignored), end; !ignored && it != end; it.increment(ignored))
            names.push_back(it->path().stem().string());
        std::sort(names.begin(), names.end());
        for (std::string& name : names) result.screens.push_back(name.substr(name.find('-') + 1));
        return result;
    }

    int runs = 0;
};

}  // namespace lumvale::field
