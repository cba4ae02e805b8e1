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
// also serve as the recovery program.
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
    }

    // A game in the Windows layout: the launcher, and data.win with or
    // without the marker (or none).
    void make_game(std::optional<bool> translated, bool launcher_is_agent) {
        fs::create_directories(game);
        write_file(game / "DELTARUNE.exe", launcher_is_agent ? read_file(agent) : "the game's own launcher");
        if (translated) write_file(game / "data.win", *translated ? marker_data() : std::string("GEN8 plain data"));
    }

    // Answers the listings as if `running` were the running process names.
    void game_runs(std::vector<std::string> running) {
        recorder.respond = [running](const Argv& argv) -> CommandResult {
            for (const std::string& name : running) {
                if (argv[0] == "tasklist" && argv[2] == "IMAGENAME eq " + name)
                    return {0, "\r\n" + name + "                 4242 Console                    1    812 346 K\r\n"};
                if (argv[0] == "pgrep" && argv[2] == name) return {0, "4242\n"};
            }
            if (argv[0] == "tasklist") return {0, "INFO: No tasks are running which match the specified criteria.\r\n"};
            return {1, ""};
        };
    }
};

const Argv TASKLIST_GAME = {"tasklist", "/FI", "IMAGENAME eq DELTARUNE.exe", "/NH"};
const Argv TASKLIST_ORIGINAL = {"tasklist", "/FI", "IMAGENAME eq deltarune_original.exe", "/NH"};
const Argv TASKKILL_GAME = {"taskkill", "/F", "/IM", "DELTARUNE.exe"};
const Argv TASKKILL_ORIGINAL = {"taskkill", "/F", "/IM", "deltarune_original.exe"};
const Argv SETTLE = {"pause", "500"};
const std::string DETECTED = "Обнаружен сброс перевода или лаунчера после обновления игры";
const std::string OPENING = "Открываю мастер восстановления перевода";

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
// agent itself), the agent home and the executable, and ends with 0.
TEST(RunWatch, RemovesItselfOnTheSecondPassWithoutTheGame) {
    struct Case {
        Platform platform;
        std::vector<Argv> commands;
        bool executable_left;  // Windows deletes it only at the next restart
    };
    const Case cases[] = {
        {Platform::Windows, {{"schtasks", "/Delete", "/TN", "<task>", "/F"}}, true},
        {Platform::Other, {}, false},
        {Platform::Mac, {}, false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(static_cast<int>(c.platform));
        Watch w;
        for (Argv& command : c.commands) std::replace(command.begin(), command.end(), std::string("<task>"), agent_task_name(w.game));
        const fs::path home = agent_home(c.platform);
        write_file(home / agent_exe_name(c.platform), "agent");
        int passes = 0;
        w.hooks.keep_running = [&] { return ++passes < 10; };
        Options options;
        options.interval = 1;

        EXPECT_EQ(run_watch(options, w.game, c.platform, w.hooks), 0);

        EXPECT_EQ(passes, 1);  // asked after the first pass only
        std::vector<Argv> expected_events = {{"pause", "3000"}};
        for (const Argv& command : c.commands) expected_events.push_back(command);
        EXPECT_EQ(w.recorder.events, expected_events);
        EXPECT_EQ(log_messages(w.game),
                  (std::vector<std::string>{"Служба Lumvale запущена (интервал 3с, папка " + w.game.string() + ")",
                                            "Игра не найдена — служба удаляет себя"}));
        EXPECT_FALSE(fs::exists(home));
        EXPECT_EQ(fs::exists(w.agent), c.executable_left);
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
    // The present pass looked for the game (not running), and every pause was
    // the full interval.
    EXPECT_EQ(w.recorder.events, (std::vector<Argv>{{"pause", "10000"},
                                                    {"pgrep", "-x", "DELTARUNE.exe"},
                                                    {"pgrep", "-x", "deltarune_original.exe"},
                                                    {"pause", "10000"},
                                                    {"pause", "10000"}}));
    EXPECT_EQ(log_messages(w.game).back(), "Игра не найдена — служба удаляет себя");
    EXPECT_FALSE(fs::exists(w.agent));
}

// A failing pass is logged with its message and the loop carries on, the
// missing count untouched.
TEST(RunWatch, FailuresAreLoggedAndTheLoopGoesOn) {
    Watch w;
    w.make_game(false, true);
    w.game_runs({"DELTARUNE.exe"});
    w.hooks.executable = w.temp.path / "no-such-program";
    int passes = 0;
    w.hooks.keep_running = [&] { return ++passes < 3; };
    Options options;

    EXPECT_EQ(run_watch(options, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_EQ(passes, 3);
    const std::vector<std::string> messages = log_messages(w.game);
    ASSERT_EQ(messages.size(), 1u + 3 * 3);
    EXPECT_EQ(messages[0], "Служба Lumvale запущена (интервал 5с, папка " + w.game.string() + ")");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[1 + 3 * i], DETECTED);
        EXPECT_EQ(messages[2 + 3 * i], OPENING);
        EXPECT_EQ(messages[3 + 3 * i].rfind("Сбой цикла: ", 0), 0u) << messages[3 + 3 * i];
        EXPECT_NE(messages[3 + 3 * i].find("no-such-program"), std::string::npos) << messages[3 + 3 * i];
    }
    EXPECT_EQ(std::count(w.recorder.events.begin(), w.recorder.events.end(), Argv{"pause", "5000"}), 2);

    // A stop command that cannot be started is a failure of the pass too.
    Watch k;
    k.make_game(false, true);
    k.recorder.respond = [](const Argv& argv) -> CommandResult {
        if (argv[0] == "pkill") throw Error("Не удалось запустить pkill");
        return {argv[0] == "pgrep" ? 0 : 1, ""};
    };
    int rounds = 0;
    k.hooks.keep_running = [&] { return ++rounds < 2; };
    EXPECT_EQ(run_watch(options, k.game, Platform::Other, k.hooks), 0);
    EXPECT_EQ(log_messages(k.game),
              (std::vector<std::string>{"Служба Lumvale запущена (интервал 5с, папка " + k.game.string() + ")",
                                        DETECTED, "Сбой цикла: Не удалось запустить pkill", DETECTED,
                                        "Сбой цикла: Не удалось запустить pkill"}));
    EXPECT_FALSE(fs::exists(k.started));
}

// The watch step's decision table, on Windows (tasklist, taskkill, the
// launcher comparison) and on macOS (pgrep, pkill, no launcher).
TEST(WatchOnce, DecisionTable) {
    struct Case {
        const char* name;
        Platform platform;
        std::optional<bool> translated;  // empty: no root target
        bool launcher_is_agent;
        std::vector<std::string> running;
        bool acts;
    };
    const Case cases[] = {
        {"not running", Platform::Windows, false, false, {}, false},
        {"root target missing", Platform::Windows, std::nullopt, false, {"DELTARUNE.exe"}, false},
        {"translated, launcher is the program", Platform::Windows, true, true, {"DELTARUNE.exe"}, false},
        {"translated, launcher replaced", Platform::Windows, true, false, {"DELTARUNE.exe"}, true},
        {"marker gone, launcher is the program", Platform::Windows, false, true, {"deltarune_original.exe"}, true},
        {"marker gone, launcher replaced", Platform::Windows, false, false, {"DELTARUNE.exe"}, true},
        {"mac: translated, no launcher test", Platform::Mac, true, false, {"DELTARUNE"}, false},
        {"mac: marker gone", Platform::Mac, false, false, {"DELTARUNE"}, true},
        {"mac: root target missing", Platform::Mac, std::nullopt, false, {"DELTARUNE"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        fs::create_directories(w.game);
        if (c.platform == Platform::Mac) {
            if (c.translated)
                write_file(w.game / "game.ios", *c.translated ? marker_data() : std::string("FORM plain"));
        } else {
            w.make_game(c.translated, c.launcher_is_agent);
        }
        w.game_runs(c.running);

        watch_once(w.game, c.platform, w.hooks);

        std::vector<Argv> listings;
        if (c.platform == Platform::Windows) {
            listings.push_back(TASKLIST_GAME);
            if (c.running.empty() || c.running.front() != "DELTARUNE.exe") listings.push_back(TASKLIST_ORIGINAL);
        } else {
            listings.push_back({"pgrep", "-x", "DELTARUNE"});
        }
        std::vector<Argv> expected = listings;
        if (c.acts) {
            if (c.platform == Platform::Windows) {
                expected.push_back(TASKKILL_GAME);
                expected.push_back(TASKKILL_ORIGINAL);
            } else {
                expected.push_back({"pkill", "-x", "DELTARUNE"});
            }
            expected.push_back(SETTLE);
        }
        EXPECT_EQ(w.recorder.events, expected);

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

// The listings: tasklist's text decides on Windows (its exit status does
// not), pgrep's exit status elsewhere; a listing that cannot be run counts as
// that name not running.
TEST(IsGameRunning, ReadsTheListingsAsEachSystemAnswers) {
    struct Case {
        const char* name;
        Platform platform;
        std::function<CommandResult(const Argv&)> respond;
        bool running;
        std::size_t listings;
    };
    const std::string none = "INFO: No tasks are running which match the specified criteria.\r\n";
    const Case cases[] = {
        {"windows, nothing", Platform::Windows, [&](const Argv&) { return CommandResult{0, none}; }, false, 2},
        {"windows, launcher in other letter case", Platform::Windows,
         [&](const Argv& a) {
             return CommandResult{1, a[2] == "IMAGENAME eq DELTARUNE.exe" ? "deltarune.EXE  77 Console  1  9 K" : none};
         },
         true, 1},
        {"windows, first listing fails, second finds", Platform::Windows,
         [&](const Argv& a) -> CommandResult {
             if (a[2] == "IMAGENAME eq DELTARUNE.exe") throw Error("tasklist fehlt");
             return {0, "deltarune_original.exe  78 Console"};
         },
         true, 2},
        {"windows, exit 0 with no name is not running", Platform::Windows,
         [&](const Argv&) { return CommandResult{0, ""}; }, false, 2},
        {"other, second name", Platform::Other,
         [&](const Argv& a) { return CommandResult{a[2] == "deltarune_original.exe" ? 0 : 1, ""}; }, true, 2},
        {"other, pgrep missing", Platform::Other,
         [&](const Argv&) -> CommandResult { throw Error("pgrep missing"); }, false, 2},
        {"mac, one name", Platform::Mac, [&](const Argv&) { return CommandResult{1, ""}; }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        recorder.respond = c.respond;
        EXPECT_EQ(is_game_running(c.platform), c.running);
        EXPECT_EQ(recorder.events.size(), c.listings);
        for (const Argv& argv : recorder.events) {
            if (c.platform == Platform::Windows) {
                ASSERT_EQ(argv.size(), 4u);
                EXPECT_EQ(argv[0], "tasklist");
                EXPECT_EQ(argv[1], "/FI");
                EXPECT_EQ(argv[3], "/NH");
            } else {
                ASSERT_EQ(argv.size(), 3u);
                EXPECT_EQ(argv[0], "pgrep");
                EXPECT_EQ(argv[1], "-x");
            }
        }
    }
    EXPECT_FALSE(updater_ui_running(Platform::Other));
}

TEST(KillGame, StopsEveryGameProcessNameIgnoringTheStatus) {
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    kill_game(Platform::Windows);
    kill_game(Platform::Other);
    kill_game(Platform::Mac);
    EXPECT_EQ(recorder.events, (std::vector<Argv>{TASKKILL_GAME,
                                                  TASKKILL_ORIGINAL,
                                                  {"pkill", "-x", "DELTARUNE.exe"},
                                                  {"pkill", "-x", "deltarune_original.exe"},
                                                  {"pkill", "-x", "DELTARUNE"}}));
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
