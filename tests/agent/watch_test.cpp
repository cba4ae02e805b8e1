// The watch agent: its loop (start line, missing count, self-removal, failures
// logged and the loop going on), the watch step's decision table with recorded
// process commands and a stand-in recovery program, the process probes, and a
// real agent process that removes itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "agent/watch.h"
#include "agent_test_util.h"
#include "support/child_process.h"
#include "support/command_recorder.h"
#include "patching/layout.h"
#include "platform/error.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

using Argv = std::vector<std::string>;

// Commands exit with 1 and print nothing unless `respond` says otherwise.
using Recorder = test::CommandRecorder;

// The messages of agent.log, stamps removed.
std::vector<std::string> log_messages(const fs::path& game) {
    std::vector<std::string> messages;
    std::istringstream in(read_file(agent_log_path(game)));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto end = line.find("] ");
        messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return messages;
}

std::string marker_data() { return std::string("GEN8....") + AGENT_TRANSLATION_MARKER + "...."; }

bool wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A game folder, the agent home and a stand-in for the agent executable in a
// scratch folder, with a recorder in place of the system's commands. The
// stand-in writes its working folder and arguments, one per line, so it can
// also serve as the recovery program. The game itself is a real process
// (StandIn) running from the game folder.
struct Watch {
    TempDir temp;
    fs::path game = temp.path / "Games" / "DELTARUNE";
    fs::path local = temp.path / "Local";
    fs::path home = temp.path / "home";
    ScopedEnv local_env{"LOCALAPPDATA", local.string()};
    ScopedEnv home_env{"HOME", home.string()};
    fs::path started = temp.path / "recovery-started.txt";
    fs::path agent = temp.path / "agent-copy";
    Recorder recorder;
    ScopedCommandRunner scoped{recorder};
    WatchHooks hooks;

    Watch() {
        write_file(agent, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + started.string() +
                              ".part'\nmv '" + started.string() + ".part' '" + started.string() + "'\n");
        fs::permissions(agent, fs::perms(0755));
        hooks.pause = recorder.pause();
        hooks.executable = agent;
        // The task list: no other game folder's task.
        recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
    }

    // A game in the Windows layout: the launcher, and data.win with or
    // without the marker (or none).
    void make_game(std::optional<bool> translated, bool launcher_is_agent) {
        fs::create_directories(game);
        write_file(game / "DELTARUNE.exe", launcher_is_agent ? read_file(agent) : "the game's own launcher");
        if (translated) write_file(game / "data.win", *translated ? marker_data() : std::string("GEN8 plain data"));
    }
};

const Argv QUERY_TASKS = {"schtasks", "/Query", "/FO", "CSV", "/NH"};
const Argv SETTLE = {"pause", "500"};
const std::string DETECTED = "Обнаружен сброс перевода или лаунчера после обновления игры";
const std::string OPENING = "Открываю мастер восстановления перевода";
const std::string LET_RUN =
    "Восстановление перевода для этой версии игры не удалось — игра запускается без перевода до её следующего "
    "обновления";

std::string start_line(const fs::path& game, int interval) {
    return "Служба Lumvale запущена (интервал " + std::to_string(interval) + "с, папка " + game.string() + ")";
}

}  // namespace

TEST(WatchInterval, RaisedToAtLeastThreeSeconds) {
    const std::pair<int, int> cases[] = {{1, 3}, {-5, 3}, {3, 3}, {5, 5}, {10, 10}};
    for (auto [given, used] : cases) EXPECT_EQ(watch_interval(given), used) << given;
}

TEST(WatchMutex, NamedAfterTheFolderDigestWhateverTheLetterCase) {
    EXPECT_EQ(watch_mutex_name("C:\\Games\\DELTARUNE"), "Local\\LumvaleWatch_" + folder_digest("C:\\Games\\DELTARUNE"));
    EXPECT_EQ(watch_mutex_name("C:\\Games\\DELTARUNE"), watch_mutex_name("c:\\games\\deltarune"));
}

// The game's folder emptied: the first pass counts, the second (one interval
// later) removes the task (without ending its running instance, which is the
// agent itself) and, when no other folder's task relies on it, the agent
// home. Only the agent home's own executable deletes itself.
TEST(RunWatch, RemovesItselfOnTheSecondPassWithoutTheGame) {
    struct Case {
        const char* name;
        Platform platform;
        bool from_home;             // the agent runs as the agent home's executable
        std::string task_list;      // schtasks /Query's answer ("!": it fails)
        bool home_left;
        bool executable_left;
    };
    const std::string other_task = "\"\\Lumvale Update Agent 0badf00d\",\"N/A\",\"Ready\"\r\n";
    const Case cases[] = {
        {"windows, from home", Platform::Windows, true, "\"\\Microsoft\\x\",\"N/A\",\"Ready\"\r\n", false, false},
        {"windows, another folder's task", Platform::Windows, true, other_task, true, true},
        {"windows, task list unreadable", Platform::Windows, true, "!", true, true},
        {"windows, a copy elsewhere", Platform::Windows, false, "", false, true},
        {"other, from home", Platform::Other, true, "", false, false},
        {"other, a copy elsewhere", Platform::Other, false, "", false, true},
        {"mac, a copy elsewhere", Platform::Mac, false, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        fs::create_directories(w.game);  // emptied: the game's files are gone
        const std::string task_list = c.task_list;
        w.recorder.respond = [task_list](const Argv& argv) {
            if (argv[1] != "/Query") return CommandResult{1, ""};
            return task_list == "!" ? CommandResult{1, ""} : CommandResult{0, task_list};
        };
        const fs::path home = agent_home(c.platform);
        const fs::path home_exe = home / agent_exe_name(c.platform);
        write_file(home_exe, "agent");
        if (c.from_home) w.hooks.executable = home_exe;
        int passes = 0;
        w.hooks.keep_running = [&] { return ++passes < 10; };
        Options options;
        options.interval = 1;

        EXPECT_EQ(run_watch(options, w.game, c.platform, w.hooks), 0);

        EXPECT_EQ(passes, 1);  // asked after the first pass only
        std::vector<Argv> expected_events = {{"pause", "3000"}};
        if (c.platform == Platform::Windows) {
            expected_events.push_back({"schtasks", "/Delete", "/TN", agent_task_name(w.game), "/F"});
            expected_events.push_back({"schtasks", "/Delete", "/TN", legacy_agent_task_name(w.game), "/F"});
            expected_events.push_back(QUERY_TASKS);
        }
        EXPECT_EQ(w.recorder.events, expected_events);
        std::vector<std::string> expected_log = {start_line(w.game, 3), "Игра не найдена — служба удаляет себя"};
        if (c.home_left)
            expected_log.push_back("Папка агента " + home.string() + " оставлена: " +
                                   (c.task_list == "!" ? "не удалось проверить задачи других папок игры: команда "
                                                         "schtasks /Query завершилась с кодом 1"
                                                       : "её используют задачи других папок игры"));
        EXPECT_EQ(log_messages(w.game), expected_log);
        EXPECT_EQ(fs::exists(home), c.home_left);
        EXPECT_EQ(fs::exists(c.from_home ? home_exe : w.agent), c.executable_left);
    }
}

// The self-removal takes only the program's files from the agent home: a
// home that holds other things (documents, a link to elsewhere) keeps them.
TEST(RunWatch, SelfRemovalTakesOnlyTheProgramsFilesFromItsHome) {
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        SCOPED_TRACE(static_cast<int>(platform));
        Watch w;
        fs::create_directories(w.game);  // emptied: the game's files are gone
        const fs::path home = agent_home(platform);
        const fs::path home_exe = home / agent_exe_name(platform);
        write_file(home_exe, "agent");
        write_file(home / "thesis.odt", "years of work");
        write_file(w.temp.path / "Elsewhere" / "kept.txt", "behind a link");
        fs::create_directory_symlink(w.temp.path / "Elsewhere", home / "linked");
        w.hooks.executable = home_exe;
        w.hooks.keep_running = [] { return true; };
        Options options;
        options.interval = 1;

        EXPECT_EQ(run_watch(options, w.game, platform, w.hooks), 0);

        EXPECT_FALSE(fs::exists(home_exe));
        EXPECT_EQ(read_file(home / "thesis.odt"), "years of work");
        EXPECT_EQ(read_file(home / "linked" / "kept.txt"), "behind a link");
        EXPECT_EQ(read_file(w.temp.path / "Elsewhere" / "kept.txt"), "behind a link");
    }
}

// A pass that finds the game resets the count: absent, present, absent,
// absent removes the agent after the fourth pass.
TEST(RunWatch, PresentGameResetsTheMissingCount) {
    Watch w;
    const std::vector<bool> present = {false, true, false, false, false};
    std::size_t pass = 0;
    auto arrange = [&] {
        std::error_code ignored;
        fs::remove_all(w.game, ignored);
        fs::create_directories(w.game);
        if (present[pass]) w.make_game(false, false);
    };
    arrange();
    w.hooks.keep_running = [&] {
        ++pass;
        arrange();
        return pass < present.size();
    };
    Options options;
    options.interval = 10;

    EXPECT_EQ(run_watch(options, w.game, Platform::Other, w.hooks), 0);

    EXPECT_EQ(pass, 3u);
    // No process listing command runs; every pause was the full interval.
    EXPECT_EQ(w.recorder.events, (std::vector<Argv>{{"pause", "10000"}, {"pause", "10000"}, {"pause", "10000"}}));
    EXPECT_EQ(log_messages(w.game).back(), "Игра не найдена — служба удаляет себя");
}

// Only a folder that exists, can be listed and holds no game is missing.
TEST(GameFolderCheck, TellsMissingFromUnreachable) {
    TempDir temp;
    const fs::path empty = temp.path / "empty";
    fs::create_directories(empty);
    const fs::path launcher_only = temp.path / "launcher";
    write_file(launcher_only / "deltarune_original.exe", "x");
    const fs::path with_data = temp.path / "data";
    write_file(with_data / "chapter4_windows" / "data.win", "x");
    const fs::path mac = temp.path / "Contents" / "Resources";
    write_file(temp.path / "Contents" / "MacOS" / "DELTARUNE", "x");
    fs::create_directories(mac);
    write_file(temp.path / "a-file", "x");
    fs::create_directory_symlink(temp.path / "loop", temp.path / "loop");
    struct Case {
        fs::path folder;
        Platform platform;
        GameFolder state;
    };
    const Case cases[] = {
        {empty, Platform::Windows, GameFolder::Missing},
        {launcher_only, Platform::Windows, GameFolder::Present},
        {with_data, Platform::Other, GameFolder::Present},
        {mac, Platform::Mac, GameFolder::Present},
        {empty, Platform::Mac, GameFolder::Missing},
        {temp.path / "gone", Platform::Windows, GameFolder::Unreachable},
        {temp.path / "a-file" / "game", Platform::Windows, GameFolder::Unreachable},
        {temp.path / "a-file", Platform::Windows, GameFolder::Unreachable},
        {temp.path / "loop", Platform::Windows, GameFolder::Unreachable},
    };
    for (const Case& c : cases) {
        const GameFolderCheck check = check_game_folder(c.folder, c.platform);
        EXPECT_EQ(check.state, c.state) << c.folder;
        EXPECT_EQ(check.reason.empty(), c.state != GameFolder::Unreachable) << c.folder << ": " << check.reason;
    }

    // A folder that is not there, judged by the volume an earlier pass saw it
    // on: gone from a volume still there is a deleted game; when the place it
    // was now lies on another volume (the folder of a mount point whose drive
    // is away) or no volume was known, it is waited for.
    const fs::path here = check_game_folder(empty, Platform::Windows).volume;
    ASSERT_FALSE(here.empty());
    struct Known {
        fs::path folder;
        fs::path known_volume;
        GameFolder state;
    };
    const Known known[] = {
        {temp.path / "gone", here, GameFolder::Missing},
        {temp.path / "gone" / "deeper" / "game", here, GameFolder::Missing},
        {temp.path / "gone", temp.path / "gone", GameFolder::Unreachable},
        {temp.path / "gone", fs::path{}, GameFolder::Unreachable},
        {empty, temp.path / "another-volume", GameFolder::Missing},  // there and empty, whatever was known
    };
    for (const Known& k : known) {
        EXPECT_EQ(check_game_folder(k.folder, Platform::Windows, k.known_volume).state, k.state)
            << k.folder << " known on " << k.known_volume;
    }
}

// A folder that cannot be reached is waited out for as long as it takes, with
// one log line; once it is back and empty, the usual two passes remove the agent.
TEST(RunWatch, WaitsOutAnUnreachableFolder) {
    Watch w;
    // The folder's parent is a file: nothing can reach or create the folder.
    write_file(w.temp.path / "Games", "not a folder");
    const fs::path home_exe = agent_home(Platform::Windows) / "lumvale-agent.exe";
    write_file(home_exe, "agent");
    int passes = 0;
    w.hooks.keep_running = [&] {
        if (++passes == 6) fs::remove(w.temp.path / "Games");  // the drive is back, the game gone
        if (passes >= 6) fs::create_directories(w.game);
        return passes < 20;
    };
    Options options;

    EXPECT_EQ(run_watch(options, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_EQ(passes, 7);  // six unreachable passes, then two that find it empty
    EXPECT_EQ(std::count(w.recorder.events.begin(), w.recorder.events.end(), Argv{"pause", "5000"}), 7);
    EXPECT_EQ(log_messages(w.game), (std::vector<std::string>{"Папка игры снова доступна",
                                                              "Игра не найдена — служба удаляет себя"}));
    EXPECT_FALSE(fs::exists(home_exe.parent_path()));
}

// A game folder deleted as a whole while the agent runs, its volume still
// there: the game was removed. The agent's own log lines never make the
// folder again (which would leave an empty game folder behind), and after
// the usual two passes the agent removes itself.
TEST(RunWatch, RemovesItselfAfterTheGameFolderWasDeletedAsAWhole) {
    Watch w;
    w.make_game(true, true);
    const fs::path home_exe = agent_home(Platform::Windows) / "lumvale-agent.exe";
    write_file(home_exe, "agent");
    int passes = 0;
    w.hooks.keep_running = [&] {
        if (++passes == 2) fs::remove_all(w.temp.path / "Games");
        return passes < 8;
    };
    Options options;

    EXPECT_EQ(run_watch(options, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_EQ(passes, 3);  // two passes with the game, then two without it
    EXPECT_FALSE(fs::exists(w.temp.path / "Games"));
    EXPECT_FALSE(fs::exists(home_exe.parent_path()));
}

// An unreachable folder whose agent folder still takes log lines (listing
// the folder is denied): the reason is logged once, not at every pass.
TEST(RunWatch, LogsAnUnreachableFolderOnce) {
    Watch w;
    fs::create_directories(agent_dir(w.game));
    fs::permissions(w.temp.path, fs::perms(0711));
    fs::permissions(w.temp.path / "Games", fs::perms(0711));
    fs::permissions(w.game, fs::perms(0311));  // nobody, its owner included, may list it
    fs::permissions(agent_dir(w.game), fs::perms(0777));
    // Root may list anything: the agent runs as nobody in a child process then.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        WatchHooks hooks;
        hooks.pause = [](std::chrono::milliseconds) {};
        int passes = 0;
        hooks.keep_running = [&] { return ++passes < 4; };
        Options options;
        ::_exit(run_watch(options, w.game, Platform::Other, hooks) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(w.game, fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> messages = log_messages(w.game);
    ASSERT_EQ(messages.size(), 2u) << read_file(agent_log_path(w.game));
    EXPECT_EQ(messages[0], start_line(w.game, 5));
    EXPECT_EQ(messages[1].rfind("Папка игры недоступна (", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find(") — жду её"), std::string::npos) << messages[1];
}

// A failing pass is logged with its message and the loop carries on, the
// missing count untouched.
TEST(RunWatch, FailuresAreLoggedAndTheLoopGoesOn) {
    Watch w;
    w.make_game(false, true);
    StandIn game(w.game / "deltarune_original.exe");
    w.hooks.executable = w.temp.path / "no-such-program";
    write_file(w.game / "DELTARUNE.exe", "launcher");
    int passes = 0;
    w.hooks.keep_running = [&] { return ++passes < 3; };
    Options options;

    EXPECT_EQ(run_watch(options, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(game.ended());
    const std::vector<std::string> messages = log_messages(w.game);
    ASSERT_EQ(messages.size(), 1u + 3) << read_file(agent_log_path(w.game));
    EXPECT_EQ(messages[0], start_line(w.game, 5));
    EXPECT_EQ(messages[1], DETECTED);
    EXPECT_EQ(messages[2], OPENING);
    EXPECT_EQ(messages[3].rfind("Сбой цикла: ", 0), 0u) << messages[3];
    EXPECT_NE(messages[3].find("no-such-program"), std::string::npos) << messages[3];
    // The game stopped, the later passes had nothing to do.
    EXPECT_EQ(std::count(w.recorder.events.begin(), w.recorder.events.end(), Argv{"pause", "5000"}), 2);
}

// The watch step's decision table, on Windows (the launcher comparison) and
// on macOS (no launcher), with the game a real process in the game folder.
TEST(WatchOnce, DecisionTable) {
    struct Case {
        const char* name;
        Platform platform;
        std::optional<bool> translated;  // empty: no root target
        bool launcher_is_agent;
        const char* running;             // "": not running
        bool acts;
    };
    const Case cases[] = {
        {"not running", Platform::Windows, false, false, "", false},
        {"root target missing", Platform::Windows, std::nullopt, false, "DELTARUNE.exe", false},
        {"translated, launcher is the program", Platform::Windows, true, true, "deltarune_original.exe", false},
        {"translated, launcher replaced", Platform::Windows, true, false, "DELTARUNE.exe", true},
        {"marker gone, launcher is the program", Platform::Windows, false, true, "deltarune_original.exe", true},
        {"marker gone, launcher replaced", Platform::Windows, false, false, "DELTARUNE.exe", true},
        {"mac: translated, no launcher test", Platform::Mac, true, false, "DELTARUNE", false},
        {"mac: marker gone", Platform::Mac, false, false, "DELTARUNE", true},
        {"mac: root target missing", Platform::Mac, std::nullopt, false, "DELTARUNE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        fs::create_directories(w.game);
        std::optional<StandIn> game;
        if (c.platform == Platform::Mac) {
            if (c.translated)
                write_file(w.game / "game.ios", *c.translated ? marker_data() : std::string("FORM plain"));
            if (*c.running) game.emplace(w.game.parent_path() / "MacOS" / c.running);
        } else {
            w.make_game(c.translated, c.launcher_is_agent);
            // A running launcher is a program of its own, not the agent.
            if (std::string(c.running) == "DELTARUNE.exe") fs::remove(w.game / c.running);
            if (*c.running) game.emplace(w.game / c.running);
        }
        w.recorder.events.clear();

        watch_once(w.game, c.platform, w.hooks);

        EXPECT_EQ(w.recorder.events, c.acts ? std::vector<Argv>{SETTLE} : std::vector<Argv>{});
        if (game) { EXPECT_EQ(game->ended(std::chrono::milliseconds(c.acts ? 5000 : 100)), c.acts); }
        if (c.acts) {
            EXPECT_EQ(log_messages(w.game), (std::vector<std::string>{DETECTED, OPENING}));
            ASSERT_TRUE(wait_for_file(w.started));
            // The recovery: its working folder, then its arguments.
            EXPECT_EQ(read_file(w.started), w.game.string() + "\n--recover\n--install-dir\n" + w.game.string() + "\n");
        } else {
            EXPECT_FALSE(fs::exists(agent_log_path(w.game)));
            EXPECT_FALSE(fs::exists(w.started));
        }
    }
}

// Once a recovery failed for the current build of the root target, that
// build runs (one log line, however many starts); a new build is acted on
// again. Without a record every start is stopped again.
TEST(WatchOnce, LetsABuildRunWhoseRecoveryFailed) {
    Watch w;
    w.make_game(false, false);
    note_recovery_outcome(w.game, true, Platform::Windows);
    ASSERT_TRUE(failed_recovery_build(w.game, Platform::Windows));
    WatchMemory memory;
    {
        fs::remove(w.game / "DELTARUNE.exe");
        StandIn game(w.game / "DELTARUNE.exe");
        // The launcher is now a program of its own: the root build is what counts.
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(game.ended(std::chrono::milliseconds(100)));
    }
    {
        StandIn game(w.game / "DELTARUNE.exe");
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(game.ended(std::chrono::milliseconds(100)));
    }
    EXPECT_EQ(log_messages(w.game), std::vector<std::string>{LET_RUN});
    EXPECT_FALSE(fs::exists(w.started));

    // The game updated again: a new root target, and the agent acts.
    write_file(w.game / "data.win", "GEN8 the next build, longer");
    EXPECT_FALSE(failed_recovery_build(w.game, Platform::Windows));
    StandIn game(w.game / "DELTARUNE.exe");
    watch_once(w.game, Platform::Windows, w.hooks, memory);
    EXPECT_TRUE(game.ended());
    EXPECT_EQ(log_messages(w.game), (std::vector<std::string>{LET_RUN, DETECTED, OPENING}));
    EXPECT_TRUE(wait_for_file(w.started));
}

// What a closed recovery window leaves for the agent.
TEST(RecoveryOutcome, RecordsOnlyAFailureThatLeftTheGameUntranslated) {
    struct Case {
        const char* name;
        bool had_record;
        bool failed;
        bool translated_after;
        bool record_after;
    };
    const Case cases[] = {
        {"failed, still untranslated", false, true, false, true},
        {"declined or cancelled", false, false, false, false},
        {"declined, earlier failure kept", true, false, false, true},
        {"failed after the translation came back", true, true, true, false},
        {"succeeded", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        w.make_game(false, false);
        if (c.had_record) record_failed_recovery(w.game, Platform::Other);
        if (c.translated_after) write_file(w.game / "data.win", marker_data());
        note_recovery_outcome(w.game, c.failed, Platform::Other);
        EXPECT_EQ(fs::exists(agent_dir(w.game) / RECOVERY_FAILED_NAME), c.record_after);
        EXPECT_EQ(failed_recovery_build(w.game, Platform::Other).has_value(), c.record_after && !c.translated_after);
    }
    // A recovery killed before it could say anything leaves no record: the
    // game is stopped again at its next start.
    Watch w;
    w.make_game(false, false);
    EXPECT_FALSE(failed_recovery_build(w.game, Platform::Other));
}

// The game is found by the full path of its executable in this game folder:
// a program of the same name elsewhere is neither seen nor stopped.
TEST(GameProcess, MatchedByItsFullPathInThisFolderOnly) {
    TempDir temp;
    const fs::path game = temp.path / "Game";
    const fs::path demo = temp.path / "Demo";
    fs::create_directories(game);
    StandIn other(demo / "DELTARUNE.exe");
    StandIn other_original(demo / "deltarune_original.exe");

    EXPECT_FALSE(is_game_running(game, Platform::Windows));
    kill_game(game, Platform::Windows);
    EXPECT_FALSE(other.ended(std::chrono::milliseconds(100)));

    for (const char* name : {"DELTARUNE.exe", "deltarune_original.exe"}) {
        SCOPED_TRACE(name);
        StandIn ours(game / name);
        EXPECT_TRUE(is_game_running(game, Platform::Windows));
        EXPECT_TRUE(is_game_running(game, Platform::Other));
        EXPECT_FALSE(is_game_running(game, Platform::Mac));
        kill_game(game, Platform::Windows);
        EXPECT_TRUE(ours.ended());
        EXPECT_FALSE(is_game_running(game, Platform::Windows));
    }
    EXPECT_FALSE(other.ended(std::chrono::milliseconds(100)));
    EXPECT_FALSE(other_original.ended(std::chrono::milliseconds(100)));
    EXPECT_TRUE(is_game_running(demo, Platform::Windows));

    // macOS: the executable in the bundle's MacOS folder beside the game folder.
    const fs::path resources = temp.path / "Bundle" / "Contents" / "Resources";
    fs::create_directories(resources);
    StandIn mac(temp.path / "Bundle" / "Contents" / "MacOS" / "DELTARUNE");
    EXPECT_EQ(game_images(resources, Platform::Mac),
              std::vector<fs::path>{temp.path / "Bundle" / "Contents" / "MacOS" / "DELTARUNE"});
    EXPECT_TRUE(is_game_running(resources, Platform::Mac));
    kill_game(resources, Platform::Mac);
    EXPECT_TRUE(mac.ended());
    EXPECT_FALSE(updater_ui_running(Platform::Other));
}

#ifdef LUMVALE_UPDATER_EXE
// The real program as the deployed agent: a copy named lumvale-agent in the
// agent home, watching a folder without a game. It logs its start, removes
// itself one interval later and ends with 0, its home and its own file gone.
TEST(WatchProcess, DeployedAgentRemovesItselfWhenTheGameIsGone) {
    TempDir temp;
    const fs::path home = temp.path / "home";
    const fs::path agent_home_dir = home / ".local" / "share" / "Lumvale";
    const fs::path agent = agent_home_dir / "lumvale-agent";
    const fs::path game = temp.path / "Game";
    fs::create_directories(agent_home_dir);
    fs::copy_file(LUMVALE_UPDATER_EXE, agent);
    fs::create_directories(game);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::execl(agent.c_str(), "lumvale-agent", "--watch", "--install-dir", game.c_str(), "--interval", "1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_EQ(test::wait_for_child(pid), 0);
    EXPECT_EQ(log_messages(game),
              (std::vector<std::string>{"Служба Lumvale запущена (интервал 3с, папка " + game.string() + ")",
                                        "Игра не найдена — служба удаляет себя"}));
    EXPECT_FALSE(fs::exists(agent));
    EXPECT_FALSE(fs::exists(agent_home_dir));
    // The log entries keep the agent folder; nothing else appeared.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(game)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"lumvale_update"});
}
#endif
