// The watch agent: its loop (start line, missing count, self-removal, failures
// logged and the loop going on), the watch step's decision table with recorded
// process commands and a stand-in recovery program, the process probes, and a
// real agent process that removes itself.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/agent_files.h"
#include "agent/recovery_hold.h"
#include "agent/task.h"
#include "agent/watch.h"
#include "agent_test_util.h"
#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/command_recorder.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

using Argv = std::vector<std::string>;

// Commands exit with 1 and print nothing unless `respond` says otherwise.
using Recorder = test::CommandRecorder;

// The messages of a log, stamps removed; none when there is no log.
std::vector<std::string> messages_of(const fs::path& log) {
    std::vector<std::string> messages;
    std::error_code ec;
    if (!fs::exists(log, ec)) return messages;
    std::istringstream in(read_file(log));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto end = line.find("] ");
        messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return messages;
}

// The messages of the game folder's agent.log.
std::vector<std::string> log_messages(const fs::path& game) { return messages_of(agent_log_path(game)); }
// The messages of the agent home's log.
std::vector<std::string> home_log_messages(Platform platform = Platform::Other) {
    return messages_of(agent_home(platform) / AGENT_HOME_LOG_NAME);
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
        bool from_home;         // the agent runs as the agent home's executable
        std::string task_list;  // schtasks /Query's answer ("!": it fails)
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
        const int interval = 1;

        EXPECT_EQ(run_watch(interval, w.game, c.platform, w.hooks), 0);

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
        const fs::path hold = recovery_hold_path(w.game, HoldPlace::AgentHome, platform);
        EXPECT_EQ(hold.parent_path(), home);
        write_file(hold, "build x\nreason declined\n");
        const fs::path other_volume = volume_record_path(w.temp.path / "Other", platform);
        write_file(other_volume, "1 2\n");
        write_file(home / "thesis.odt", "years of work");
        write_file(home / "volume_notes.txt", "the user's own");
        write_file(w.temp.path / "Elsewhere" / "kept.txt", "behind a link");
        fs::create_directory_symlink(w.temp.path / "Elsewhere", home / "linked");
        w.hooks.executable = home_exe;
        w.hooks.keep_running = [] { return true; };
        const int interval = 1;

        EXPECT_EQ(run_watch(interval, w.game, platform, w.hooks), 0);

        EXPECT_FALSE(fs::exists(home_exe));
        EXPECT_FALSE(fs::exists(hold));
        EXPECT_FALSE(fs::exists(other_volume));  // the home was emptied of the program's files
        EXPECT_EQ(read_file(home / "thesis.odt"), "years of work");
        EXPECT_EQ(read_file(home / "volume_notes.txt"), "the user's own");
        EXPECT_EQ(read_file(home / "linked" / "kept.txt"), "behind a link");
        EXPECT_EQ(read_file(w.temp.path / "Elsewhere" / "kept.txt"), "behind a link");
    }
}

// A pass that finds the game resets the count: absent, present, absent,
// absent removes the agent after the fourth pass.
// A home another game folder's task still relies on keeps the agent; only
// this folder's note of a recovery goes from it.
TEST(RunWatch, SelfRemovalFromASharedHomeTakesOnlyThisFoldersNote) {
    Watch w;
    fs::create_directories(w.game);
    const fs::path home = agent_home(Platform::Windows);
    const fs::path home_exe = home / agent_exe_name(Platform::Windows);
    write_file(home_exe, "agent");
    const fs::path own = recovery_hold_path(w.game, HoldPlace::AgentHome, Platform::Windows);
    const fs::path other = recovery_hold_path(w.temp.path / "Other", HoldPlace::AgentHome, Platform::Windows);
    write_file(own, "build x\nreason declined\n");
    write_file(other, "build y\nreason declined\n");
    w.recorder.respond = [](const Argv& argv) {
        return CommandResult{0, argv[1] == "/Query" ? "\"\\Lumvale Update Agent 0123abcd\",\"N/A\",\"Ready\"\r\n" : ""};
    };
    w.hooks.executable = home_exe;
    const int interval = 5;  // the command line's default

    EXPECT_EQ(run_watch(interval, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_TRUE(fs::exists(home_exe));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(other));
}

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
    const int interval = 10;

    EXPECT_EQ(run_watch(interval, w.game, Platform::Other, w.hooks), 0);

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

    // Judged by the identity of the volume an earlier pass saw the game on:
    // gone from a volume still there is a deleted game; when the place it
    // was, or the empty folder there, now lies on another volume (the folder
    // of a mount point whose volume is away, another drive under the letter)
    // or no volume was known, it is waited for.
    const std::optional<VolumeIdentity> here = check_game_folder(with_data, Platform::Windows).volume;
    ASSERT_TRUE(here);
    EXPECT_EQ(check_game_folder(empty, Platform::Windows).volume, here);
    VolumeIdentity another = *here;
    another.device += 1;
    struct Known {
        fs::path folder;
        std::optional<VolumeIdentity> known_volume;
        GameFolder state;
    };
    const Known known[] = {
        {temp.path / "gone", here, GameFolder::Missing},
        {temp.path / "gone" / "deeper" / "game", here, GameFolder::Missing},
        {temp.path / "gone", another, GameFolder::Unreachable},
        {temp.path / "gone", std::nullopt, GameFolder::Unreachable},
        {empty, here, GameFolder::Missing},
        {empty, another, GameFolder::Unreachable},
        {with_data, another, GameFolder::Present},  // the game on another volume now
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.folder);
        EXPECT_EQ(check_game_folder(k.folder, Platform::Windows, k.known_volume).state, k.state)
            << (k.known_volume == here ? "known on its volume" : "known on another volume or none");
    }
}

// The game folder is a mount point: its volume goes away (the empty folder
// beneath shows), another volume is mounted above it (as another drive takes
// the letter), then its volume comes back. The agent waits all along; once
// the game is deleted from its own volume it removes itself as usual. Real
// mounts, in a mount namespace of a child process of its own.
TEST(RunWatch, WaitsForTheGameVolumeByItsIdentity) {
    TempDir temp;
    const fs::path volume = temp.path / "volume";
    const fs::path games = temp.path / "Games";
    const fs::path game = games / "DELTARUNE";
    fs::create_directories(volume);
    fs::create_directories(game);
    const fs::path result = temp.path / "result";
    fs::create_directories(result);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lumvale-test", volume.c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        ::setenv("HOME", (temp.path / "home").c_str(), 1);
        const fs::path on_volume = volume / "DELTARUNE";
        write_file(on_volume / "data.win", "GEN8 plain data");
        write_file(on_volume / "DELTARUNE.exe", "the game's launcher");
        auto bind = [&] { return ::mount(on_volume.c_str(), game.c_str(), nullptr, MS_BIND, nullptr) == 0; };
        if (!bind()) ::_exit(78);
        WatchHooks hooks;
        hooks.pause = [](std::chrono::milliseconds) {};
        hooks.executable = temp.path / "agent-copy";
        int passes = 0;
        bool mounts_ok = true;
        hooks.keep_running = [&] {
            ++passes;
            if (passes == 1) mounts_ok &= ::umount(game.c_str()) == 0;
            if (passes == 3) mounts_ok &= ::mount("another-drive", games.c_str(), "tmpfs", 0, nullptr) == 0;
            if (passes == 5) mounts_ok &= ::umount(games.c_str()) == 0 && bind();
            if (passes == 6) {
                // The agent home's log, before the agent removes itself with it.
                std::error_code ignored;
                fs::copy_file(agent_home(Platform::Other) / AGENT_HOME_LOG_NAME, result / "home.log", ignored);
                fs::remove(on_volume / "data.win");
                fs::remove(on_volume / "DELTARUNE.exe");
            }
            return mounts_ok && passes < 20;
        };
        const int interval = 5;  // the command line's default
        const int code = run_watch(interval, game, Platform::Other, hooks);
        std::error_code ignored;
        fs::copy_file(agent_log_path(game), result / "on-volume.log", ignored);
        ::umount(game.c_str());
        fs::copy_file(agent_log_path(game), result / "beneath.log", ignored);
        write_file(result / "passes", std::to_string(passes) + " " + std::to_string(code));
        ::_exit(mounts_ok ? 0 : 79);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with tmpfs here (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "a mount step failed";

    // Seven passes (present; twice the folder beneath; twice another volume
    // above; present again; the game deleted), the eighth removes the agent.
    EXPECT_EQ(read_file(result / "passes"), "7 0");
    auto lines = [](const std::string& text) {
        std::vector<std::string> messages;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find("] ") + 2));
        return messages;
    };
    EXPECT_EQ(lines(read_file(result / "on-volume.log")),
              (std::vector<std::string>{start_line(game, 5), "Папка игры снова доступна",
                                        "Игра не найдена — служба удаляет себя"}));
    // Said once, into the agent home's log, never into the folder that
    // showed while the volume was away.
    EXPECT_FALSE(fs::exists(result / "beneath.log"));
    EXPECT_EQ(
        lines(read_file(result / "home.log")),
        std::vector<std::string>{"Папка игры " + game.string() + " недоступна (том папки игры не подключён) — жду её"});
}

// The volume the game was seen on is kept in the agent home: an agent started
// later (at the next logon) while an empty folder stands in the game's place
// on another volume (the mount point of a drive not mounted yet) waits for it,
// and only a game deleted from its own volume removes the agent.
TEST(RunWatch, AnAgentStartedWhileTheGameVolumeIsAwayKnowsItFromTheRecord) {
    Watch w;
    w.make_game(true, true);
    int passes = 0;
    w.hooks.keep_running = [&] { return ++passes < 2; };
    const int interval = 5;  // the command line's default
    EXPECT_EQ(run_watch(interval, w.game, Platform::Other, w.hooks), 0);
    const std::optional<VolumeIdentity> seen = read_volume_record(w.game, Platform::Other);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen, volume_identity(w.game));
    EXPECT_EQ(volume_record_path(w.game, Platform::Other).parent_path(), agent_home(Platform::Other));

    // The next agent: the folder is empty, and the record tells of another
    // volume than the one it lies on now.
    VolumeIdentity away = *seen;
    away.device += 1;
    write_volume_record(w.game, away, Platform::Other);
    fs::remove_all(w.game);
    fs::create_directories(w.game);
    passes = 0;
    w.hooks.keep_running = [&] { return ++passes < 5; };
    EXPECT_EQ(run_watch(interval, w.game, Platform::Other, w.hooks), 0);
    EXPECT_EQ(passes, 5) << "the agent removed itself";
    // Nothing is written into the folder standing in for the game's.
    EXPECT_FALSE(fs::exists(agent_dir(w.game)));
    EXPECT_EQ(
        home_log_messages(),
        (std::vector<std::string>{start_line(w.game, 5), "Папка игры " + w.game.string() +
                                                             " недоступна (том папки игры не подключён) — жду её"}));

    // Recorded on this volume: the game was deleted, the agent goes, and its
    // record with it.
    write_volume_record(w.game, *seen, Platform::Other);
    passes = 0;
    w.hooks.keep_running = [&] { return ++passes < 5; };
    EXPECT_EQ(run_watch(interval, w.game, Platform::Other, w.hooks), 0);
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(fs::exists(volume_record_path(w.game, Platform::Other)));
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
    const int interval = 5;  // the command line's default

    EXPECT_EQ(run_watch(interval, w.game, Platform::Windows, w.hooks), 0);

    EXPECT_EQ(passes, 7);  // six unreachable passes, then two that find it empty
    EXPECT_EQ(std::count(w.recorder.events.begin(), w.recorder.events.end(), Argv{"pause", "5000"}), 7);
    EXPECT_EQ(log_messages(w.game),
              (std::vector<std::string>{"Папка игры снова доступна", "Игра не найдена — служба удаляет себя"}));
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
    const int interval = 5;  // the command line's default

    EXPECT_EQ(run_watch(interval, w.game, Platform::Windows, w.hooks), 0);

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
    fs::create_directories(agent_home(Platform::Other));
    fs::permissions(agent_home(Platform::Other), fs::perms(0777));
    // Root may list anything: the agent runs as nobody in a child process then.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        WatchHooks hooks;
        hooks.pause = [](std::chrono::milliseconds) {};
        int passes = 0;
        hooks.keep_running = [&] { return ++passes < 4; };
        const int interval = 5;  // the command line's default
        ::_exit(run_watch(interval, w.game, Platform::Other, hooks) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(w.game, fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log_messages(w.game).empty());
    const std::vector<std::string> messages = home_log_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], start_line(w.game, 5));
    EXPECT_EQ(messages[1].rfind("Папка игры " + w.game.string() + " недоступна (", 0), 0u) << messages[1];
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
    const int interval = 5;  // the command line's default

    EXPECT_EQ(run_watch(interval, w.game, Platform::Windows, w.hooks), 0);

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
        const char* running;  // "": not running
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
        if (game) {
            EXPECT_EQ(game->ended(std::chrono::milliseconds(c.acts ? 5000 : 100)), c.acts);
        }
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

// Every target the record of translated files names is tested: a file whose
// size and time the record holds counts as translated without being read; any
// other is judged by its marker. Targets the record does not name, or that are
// gone, give no answer; without a record the root target alone answers.
TEST(TargetsTranslated, EveryTargetTheRecordNames) {
    const char* const files[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                                 "chapter4_windows/data.win"};
    const char* const names[] = {"ch_sel", "ch1", "ch3", "ch4"};
    enum class Is { Recorded, Marked, Plain, Gone };
    struct Case {
        const char* name;
        std::vector<Is> targets;    // per row of the table
        std::vector<int> recorded;  // rows the record names (their files as installed)
        std::optional<bool> answer;
    };
    using enum Is;
    const Case cases[] = {
        {"all as recorded", {Recorded, Recorded, Recorded, Recorded}, {0, 1, 2, 3}, true},
        {"the store replaced chapter 1 only", {Recorded, Plain, Recorded, Recorded}, {0, 1, 2, 3}, false},
        {"the store replaced chapter 4 only", {Recorded, Recorded, Recorded, Plain}, {0, 1, 2, 3}, false},
        {"another translated file, marked", {Recorded, Marked, Recorded, Recorded}, {0, 1, 2, 3}, true},
        {"a chapter the store removed", {Recorded, Gone, Recorded, Recorded}, {0, 1, 2, 3}, true},
        {"a chapter the record does not name", {Recorded, Recorded, Recorded, Plain}, {0, 1, 2}, true},
        {"no record: the root target's marker", {Marked, Plain, Plain, Plain}, {}, true},
        {"no record, root plain", {Plain, Marked, Marked, Marked}, {}, false},
        {"root target gone", {Gone, Plain, Recorded, Recorded}, {0, 1, 2, 3}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path game = temp.path / "game";
        InstalledRecord record;
        for (int i = 0; i < 4; ++i) {
            const fs::path file = game / files[i];
            // A recorded file carries no marker here: only its size and time
            // can make it count as translated.
            const bool in_record = std::count(c.recorded.begin(), c.recorded.end(), i) != 0;
            if (in_record) {
                write_file(file, std::string("GEN8 as installed ") + names[i]);
                record.push_back(describe_file(names[i], file, std::string(64, '0')));
            }
            if (c.targets[i] == Gone) {
                fs::remove(file);
            } else if (c.targets[i] == Marked) {
                write_file(file, marker_data());
            } else if (c.targets[i] == Plain) {
                write_file(file, "GEN8 the store's file, longer than the other");
            } else if (!in_record) {
                write_file(file, marker_data());
            }
        }
        if (!record.empty()) write_translated_record(game, record);

        EXPECT_EQ(targets_translated(game, Platform::Windows), c.answer);
    }
}

namespace {

const std::string DECLINED_LINE =
    "Восстановление перевода отклонено — эта версия игры запускается без перевода до её следующего обновления или "
    "до установки перевода из окна программы";

const fs::path RUNNING = "deltarune_original.exe";

// A translated game with its record, the program in the launcher's place,
// whose chapter 1 alone the store then replaced. The game runs as RUNNING.
void make_chapter_update(Watch& w) {
    w.make_game(true, true);
    InstalledRecord record;
    const char* const names[] = {"ch_sel", "ch1", "ch3", "ch4"};
    const fs::path files[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                              "chapter4_windows/data.win"};
    for (int i = 0; i < 4; ++i) {
        write_file(w.game / files[i], marker_data() + names[i]);
        record.push_back(describe_file(names[i], w.game / files[i], std::string(64, '0')));
    }
    write_translated_record(w.game, record);
    ASSERT_FALSE(recovery_needed(w.game, Platform::Windows, w.agent));
    write_file(w.game / files[1], "GEN8 chapter 1 of the store's build");
}

}  // namespace

// What a closed recovery window leaves for the agent, step after step on one
// game build, and how the pause grows.
TEST(RecoveryHold, OutcomesOfOneBuild) {
    constexpr long long T = 1'000'000;
    struct Step {
        RecoveryEnd end;
        std::optional<HoldReason> reason;  // empty: no hold
        int failures;
        long long retry_at;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const long long ten_min = 600, hour = 3600;
    const Case cases[] = {
        {"declined", {{RecoveryEnd::Declined, HoldReason::Declined, 0, 0}}},
        {"failures pause longer each time",
         {{RecoveryEnd::Failed, HoldReason::Passing, 1, T + ten_min},
          {RecoveryEnd::Failed, HoldReason::Passing, 2, T + hour},
          {RecoveryEnd::Failed, HoldReason::Passing, 3, T + 6 * hour},
          {RecoveryEnd::Failed, HoldReason::Passing, 4, T + 24 * hour},
          {RecoveryEnd::Failed, HoldReason::Passing, 5, T + 24 * hour}}},
        {"a refused release is tried once more, then held",
         {{RecoveryEnd::Refused, HoldReason::Passing, 1, T + ten_min},
          {RecoveryEnd::Refused, HoldReason::Lasting, 2, 0}}},
        {"a failure, then the player declines",
         {{RecoveryEnd::Failed, HoldReason::Passing, 1, T + ten_min},
          {RecoveryEnd::Declined, HoldReason::Declined, 1, 0}}},
        {"a success lifts a decline",
         {{RecoveryEnd::Declined, HoldReason::Declined, 0, 0}, {RecoveryEnd::Succeeded, {}, 0, 0}}},
        {"a success lifts a lasting failure",
         {{RecoveryEnd::Refused, HoldReason::Passing, 1, T + ten_min},
          {RecoveryEnd::Refused, HoldReason::Lasting, 2, 0},
          {RecoveryEnd::Succeeded, {}, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        w.make_game(false, false);
        for (const Step& step : c.steps) {
            note_recovery_outcome(w.game, step.end, Platform::Windows, T);
            const std::optional<RecoveryHold> hold = current_recovery_hold(w.game, Platform::Windows);
            ASSERT_EQ(hold.has_value(), step.reason.has_value());
            if (!hold) continue;
            EXPECT_EQ(hold->reason, *step.reason);
            EXPECT_EQ(hold->failures, step.failures);
            if (hold->reason == HoldReason::Passing) {
                EXPECT_EQ(hold->retry_at, step.retry_at);
            }
        }
    }

    // Any end after which the game needs no recovery lifts the hold; a new
    // build of the game is not held by the old build's hold; failures count
    // again from one on a new build (no launcher test off Windows).
    Watch w;
    w.make_game(false, false);
    note_recovery_outcome(w.game, RecoveryEnd::Failed, Platform::Other, T);
    note_recovery_outcome(w.game, RecoveryEnd::Failed, Platform::Other, T);
    write_file(w.game / "chapter3_windows" / "data.win", "GEN8 the store's next build of chapter 3");
    EXPECT_FALSE(current_recovery_hold(w.game, Platform::Other));
    note_recovery_outcome(w.game, RecoveryEnd::Failed, Platform::Other, T);
    ASSERT_TRUE(current_recovery_hold(w.game, Platform::Other));
    EXPECT_EQ(current_recovery_hold(w.game, Platform::Other)->failures, 1);
    fs::remove(w.game / "chapter3_windows" / "data.win");
    write_file(w.game / "data.win", marker_data());
    note_recovery_outcome(w.game, RecoveryEnd::Declined, Platform::Other, T);
    EXPECT_FALSE(fs::exists(agent_dir(w.game) / RECOVERY_HOLD_NAME));
}

// The user's own process notes the end of a recovery whose game folder is
// closed to it (a consent prompt refused) in the agent home, and the agent
// holds the build by that note as by one in the game folder. A success there
// lifts it; a new build of the game is not held by it.
TEST(RecoveryHold, NotedInTheAgentHomeForAFolderClosedToTheUser) {
    Watch w;
    make_chapter_update(w);
    note_recovery_outcome(w.game, RecoveryEnd::Declined, Platform::Windows, std::nullopt, HoldPlace::AgentHome);
    EXPECT_FALSE(fs::exists(recovery_hold_path(w.game, HoldPlace::GameFolder, Platform::Windows)));
    ASSERT_TRUE(fs::exists(recovery_hold_path(w.game, HoldPlace::AgentHome, Platform::Windows)));
    ASSERT_TRUE(current_recovery_hold(w.game, Platform::Windows));
    EXPECT_EQ(current_recovery_hold(w.game, Platform::Windows)->reason, HoldReason::Declined);
    {
        WatchMemory memory;
        StandIn game(w.game / RUNNING);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(game.ended(std::chrono::milliseconds(100)));
    }
    note_recovery_outcome(w.game, RecoveryEnd::Succeeded, Platform::Windows, std::nullopt, HoldPlace::AgentHome);
    EXPECT_FALSE(fs::exists(recovery_hold_path(w.game, HoldPlace::AgentHome, Platform::Windows)));

    note_recovery_outcome(w.game, RecoveryEnd::Failed, Platform::Windows, std::nullopt, HoldPlace::AgentHome);
    ASSERT_TRUE(current_recovery_hold(w.game, Platform::Windows));
    write_file(w.game / "chapter4_windows" / "data.win", "GEN8 chapter 4 of the next build");
    EXPECT_FALSE(current_recovery_hold(w.game, Platform::Windows));
}

// A declined recovery lets its build run: one log line however many starts,
// the game never stopped; the next build of the game is acted on again.
TEST(WatchOnce, LetsADeclinedBuildRunUntilItChanges) {
    Watch w;
    make_chapter_update(w);
    ASSERT_TRUE(recovery_needed(w.game, Platform::Windows, w.agent));
    note_recovery_outcome(w.game, RecoveryEnd::Declined, Platform::Windows);
    WatchMemory memory;
    for (int start = 0; start < 2; ++start) {
        StandIn game(w.game / RUNNING);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(game.ended(std::chrono::milliseconds(100)));
    }
    EXPECT_EQ(log_messages(w.game), std::vector<std::string>{DECLINED_LINE});
    EXPECT_FALSE(fs::exists(w.started));

    // The store's next build of chapter 3: the agent acts.
    write_file(w.game / "chapter3_windows" / "data.win", "GEN8 chapter 3 of the next build");
    StandIn game(w.game / RUNNING);
    watch_once(w.game, Platform::Windows, w.hooks, memory);
    EXPECT_TRUE(game.ended());
    EXPECT_EQ(log_messages(w.game), (std::vector<std::string>{DECLINED_LINE, DETECTED, OPENING}));
    EXPECT_TRUE(wait_for_file(w.started));
}

// A failure that may pass: the game runs until the pause is over; then a game
// that was let run is left alone, and the next start of the game is stopped
// and the recovery opened again. One that stays lets the build run for good.
TEST(WatchOnce, TriesAPassingFailureAgainAtAStartAfterThePause) {
    constexpr long long T = 2'000'000'000;
    long long now = T;
    {
        Watch w;
        w.hooks.now = [&] { return now; };
        make_chapter_update(w);
        note_recovery_outcome(w.game, RecoveryEnd::Failed, Platform::Windows, T);
        WatchMemory memory;
        StandIn let_run(w.game / RUNNING);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        now = T + 599;
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        now = T + 600;  // the pause is over, the same game still runs
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(let_run.ended(std::chrono::milliseconds(100)));
        EXPECT_FALSE(fs::exists(w.started));
        const std::vector<std::string> held = log_messages(w.game);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].rfind("Восстановление перевода не удалось (попыток: 1) — игра запускается без перевода, "
                                "следующая попытка при запуске игры после ",
                                0),
                  0u)
            << held[0];
        ::kill(let_run.pid, SIGKILL);
        ASSERT_TRUE(let_run.ended());
        watch_once(w.game, Platform::Windows, w.hooks, memory);  // no game: nothing

        StandIn next_start(w.game / RUNNING);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_TRUE(next_start.ended());
        EXPECT_EQ(log_messages(w.game), (std::vector<std::string>{held[0], DETECTED, OPENING}));
        EXPECT_TRUE(wait_for_file(w.started));
    }
    {
        SCOPED_TRACE("refused twice");
        Watch w;
        w.hooks.now = [&] { return now; };
        make_chapter_update(w);
        note_recovery_outcome(w.game, RecoveryEnd::Refused, Platform::Windows, T);
        note_recovery_outcome(w.game, RecoveryEnd::Refused, Platform::Windows, T);
        now = T + 400 * 86400;
        WatchMemory memory;
        StandIn game(w.game / RUNNING);
        watch_once(w.game, Platform::Windows, w.hooks, memory);
        EXPECT_FALSE(game.ended(std::chrono::milliseconds(100)));
        EXPECT_EQ(log_messages(w.game), std::vector<std::string>{LET_RUN});
    }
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
