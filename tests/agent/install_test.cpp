// The agent's scheduled task: the Windows installer sequence step by step with
// recorded system commands, its failure paths, removal, stopping agents; the
// agent home's removal while its folders are swapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/agent_files.h"
#include "agent/install.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "agent_test_util.h"
#include "patching/step_hook.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/command_recorder.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

using Argv = std::vector<std::string>;

// Commands exit with 0 unless `respond` says otherwise.
struct Recorder : test::CommandRecorder {
    // The base class takes the default result: exit code 0 with empty output. A test that needs
    // another code, output or a thrown error sets `respond`.
    Recorder() : CommandRecorder({0, ""}) {}
};

// Waits are recorded in the same list as commands, so a test can check where a wait falls between
// them. The recorder's `pause()` is passed to the code under test, so no real second goes by.
const Argv PAUSE = {"pause", "1000"};

// A Windows game folder with its settings, agent home and temporary folder in
// a scratch folder, and a recorder in place of the system's commands.
struct Install {
    // Must stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed last, after the environment and command guards.
    TempDir temp;
    // The space and the ampersand are deliberate: the path has to be quoted in the agent's
    // arguments and escaped in the XML definition.
    fs::path game = temp.path / "Games" / "Tom & Jerry";
    fs::path local = temp.path / "Local";
    fs::path tmp = temp.path / "tmp";
    ScopedEnv local_env{"LOCALAPPDATA", local.string()};
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    ScopedEnv domain{"USERDOMAIN", "WORKGROUP"};
    // A name outside ASCII, so that the encoding of the task definition is put to the test as
    // well.
    ScopedEnv user{"USERNAME", "Игрок"};
    ScopedEnv ini{"LUMVALE_INI_PATH", (temp.path / "settings.ini").string()};
    Recorder recorder;
    // Declared after `recorder`, so the runner that uses it is taken away before the recorder is
    // destroyed.
    ScopedCommandRunner scoped{recorder};
    std::string task = agent_task_name(game);
    std::string legacy = legacy_agent_task_name(game);
    // Where the deployed copy is expected. The constructor does not create it; tests that need the
    // copy to fail put a folder in its way.
    fs::path agent = local / "Lumvale" / "lumvale-agent.exe";

    Install() {
        fs::create_directories(tmp);
        write_file(temp.path / "settings.ini", "[LUMVALE]\nlv_version = 1.2.10\n");
        write_folder_version(game, "1.2.10");  // the version this folder holds
        write_file(game / "data.win", "selector");
    }
    std::vector<std::string> log_lines() {
        std::string log = read_file(agent_log_path(game));
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(log.substr(log.find("] ", start) + 2, end - log.find("] ", start) - 2));
        return lines;
    }
    Argv create() const { return {"schtasks", "/Create", "/TN", task, "/XML", "<definition>", "/F"}; }
    Argv remove_end() const { return {"schtasks", "/End", "/TN", task}; }
    Argv remove_delete() const { return {"schtasks", "/Delete", "/TN", task, "/F"}; }
    // The task of an earlier build, named by the folder alone, goes too.
    Argv legacy_end() const { return {"schtasks", "/End", "/TN", legacy}; }
    Argv legacy_delete() const { return {"schtasks", "/Delete", "/TN", legacy, "/F"}; }
    Argv run() const { return {"schtasks", "/Run", "/TN", task}; }
    Argv selftest() const { return {agent.string(), "--selftest"}; }
};

// The /Create command names a fresh file; compare it as a placeholder.
std::vector<Argv> normalised(std::vector<Argv> events, fs::path* definition = nullptr) {
    // `events` is a copy, so the recorder keeps the real file name. The size is tested first, and
    // seven is the length of the /Create command, whose definition path is at index 5.
    for (auto& argv : events)
        if (argv.size() == 7 && argv[1] == "/Create") {
            // Left untouched when no /Create was recorded; with several, the last one's path
            // remains.
            if (definition) *definition = argv[5];
            argv[5] = "<definition>";
        }
    return events;
}

}  // namespace

TEST(AgentInstall, WindowsSequenceRegistersTheTask) {
    Install install;
    std::string definition_bytes;
    install.recorder.respond = [&](const Argv& argv) {
        if (argv[1] == "/Create") definition_bytes = read_file(argv[5]);
        return CommandResult{};
    };
    EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 0);

    fs::path definition;
    EXPECT_EQ(normalised(install.recorder.events, &definition),
              (std::vector<Argv>{install.remove_end(), install.remove_delete(), install.legacy_end(),
                                 install.legacy_delete(), PAUSE, install.selftest(), install.create(), install.run()}));
    EXPECT_EQ(definition.parent_path(), install.tmp);
    EXPECT_EQ(definition.extension(), ".xml");
    EXPECT_FALSE(fs::exists(definition));
    EXPECT_TRUE(fs::is_empty(install.tmp));

    // The definition starts the deployed agent for this folder as this user.
    TaskDefinitionValues values{"WORKGROUP\\Игрок",
                                (fs::canonical(install.local) / "Lumvale" / "lumvale-agent.exe").string(),
                                "--watch --install-dir \"" + install.game.string() + "\"", install.game.string()};
    EXPECT_EQ(definition_bytes, encode_task_definition(task_definition_xml(values)));
    EXPECT_NE(definition_bytes.find(std::string("&\0a\0m\0p\0;\0", 10)), std::string::npos);

    EXPECT_EQ(read_file(install.agent), read_file(agent_binary()));
    EXPECT_EQ(read_file(agent_state_path(install.game)).find("\"version\": \"1.2.10\""), 5u);
    EXPECT_EQ(install.log_lines(), (std::vector<std::string>{"Служба установлена как задача «" + install.task + "»"}));
}

TEST(AgentInstall, WithoutPatchTargetsNoStateIsWritten) {
    Install install;
    fs::remove(install.game / "data.win");
    EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 0);
    EXPECT_FALSE(fs::exists(agent_state_path(install.game)));
    EXPECT_EQ(install.recorder.events.back(), install.run());
}

TEST(AgentInstall, CreateFailureIsLoggedAndReturnsOne) {
    Install install;
    install.recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Create" ? 5 : 0, ""}; };
    EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 1);
    EXPECT_EQ(normalised(install.recorder.events).back(), install.create());  // no /Run
    EXPECT_TRUE(fs::is_empty(install.tmp));
    EXPECT_EQ(install.log_lines(),
              (std::vector<std::string>{"Не удалось создать задачу: команда schtasks /Create завершилась с кодом 5"}));
}

TEST(AgentInstall, CopyFailingSixTimesIsLoggedAndRegistersNothing) {
    Install install;
    fs::create_directories(install.agent / "locked");  // the copy cannot replace it
    EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 1);

    std::vector<Argv> expected = {install.remove_end(), install.remove_delete(), install.legacy_end(),
                                  install.legacy_delete(), PAUSE};
    for (int attempt = 0; attempt < 6; ++attempt) expected.push_back(PAUSE);
    EXPECT_EQ(install.recorder.events, expected);
    auto lines = install.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix = "Не удалось скопировать агента в " + (install.local / "Lumvale").string() + ": ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[0].size(), prefix.size());
    EXPECT_TRUE(fs::is_empty(install.tmp));
}

TEST(AgentInstall, AgentHomeThatCannotBeCreated) {
    Install install;
    write_file(install.local, "a file where the folder should be");
    EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 1);
    auto lines = install.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Не удалось скопировать агента в " + (install.local / "Lumvale").string() + ": ", 0), 0u);
}

TEST(AgentInstall, CommandsThatCannotBeStarted) {
    // The old task's removal may fail in any way.
    {
        Install install;
        install.recorder.respond = [](const Argv& argv) -> CommandResult {
            if (argv[1] == "/End") throw Error("cannot start schtasks");
            return {};
        };
        EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), 0);
    }
    // Create or run that cannot start: the failure reaches the caller, the definition is gone.
    for (std::string failing : {"/Create", "/Run"}) {
        Install install;
        install.recorder.respond = [&](const Argv& argv) -> CommandResult {
            if (argv[1] == failing) throw Error("cannot start schtasks");
            return {};
        };
        EXPECT_THROW(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), Error) << failing;
        EXPECT_TRUE(fs::is_empty(install.tmp)) << failing;
    }
}

// The definition schtasks reads stays in place with the bytes written from
// /Create through /Run, and is gone at the end however the install ends.
TEST(AgentInstall, DefinitionIsHeldUntilTheEndAndGoesWhateverHappens) {
    // A user's own schtasks that fails is asked once more with the file no
    // longer held (one that wants it to itself); an administrator's is not.
    struct Case {
        const char* name;
        std::vector<int> create_codes;  // the answers to each /Create
        bool create_throws, run_throws;
        int result;  // -1: throws
    };
    const Case cases[] = {
        {"registered", {0}, false, false, 0},
        {"/Create fails", {5, 5}, false, false, 1},
        {"/Create takes the file let go", {1, 0}, false, false, 0},
        {"/Create cannot start", {0}, true, false, -1},
        {"/Run cannot start", {0}, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        fs::path definition;
        std::string at_create, at_run;
        std::size_t creates = 0;
        install.recorder.respond = [&](const Argv& argv) -> CommandResult {
            if (argv[1] == "/Create") {
                definition = argv[5];
                const std::string now = read_file(definition);
                if (creates > 0) {
                    EXPECT_EQ(now, at_create) << "the file let go is the one written";
                }
                at_create = now;
                if (c.create_throws) throw Error("cannot start schtasks");
                return {c.create_codes.at(creates++), ""};
            }
            if (argv[1] == "/Run") {
                at_run = read_file(definition);
                if (c.run_throws) throw Error("cannot start schtasks");
            }
            return {};
        };
        if (c.result < 0) {
            EXPECT_THROW(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), Error);
        } else {
            EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), c.result);
        }
        ASSERT_FALSE(definition.empty());
        EXPECT_EQ(definition.parent_path(), install.tmp);
        EXPECT_EQ(at_create.substr(0, 2), "\xff\xfe");
        EXPECT_GT(at_create.size(), 1000u);
        if (!c.create_throws) {
            EXPECT_EQ(creates, c.create_codes.size());
        }
        if (c.result == 0) {
            EXPECT_EQ(at_run, at_create);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(definition)));
        EXPECT_TRUE(fs::is_empty(install.tmp));
    }
}

// The deployed copy must pass its self-test, or the install fails (1) with
// the reason logged. A registered task that does not start at once is
// logged too, but the install stands (0): the task starts at the next logon.
TEST(AgentInstall, DeployedCopyThatCannotRunFailsATaskThatDoesNotStartIsLogged) {
    struct Case {
        const char* name;
        std::function<CommandResult(const Argv&)> respond;
        std::string log;
        bool created;
    };
    const Case cases[] = {
        {"self-test exits with 3",
         [](const Argv& argv) {
             return CommandResult{argv[1] == "--selftest" ? 3 : 0, ""};
         },
         ": самопроверка завершилась с кодом 3", false},
        {"self-test does not start or end in time",
         [](const Argv& argv) -> CommandResult {
             if (argv[1] == "--selftest") throw Error("не завершился за 30 с");
             return {};
         },
         ": не завершился за 30 с", false},
        {"schtasks /Run fails",
         [](const Argv& argv) {
             return CommandResult{argv[1] == "/Run" ? 1 : 0, ""};
         },
         "Не удалось запустить задачу: команда schtasks /Run завершилась с кодом 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        install.recorder.respond = c.respond;
        EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), c.created ? 0 : 1);
        const std::vector<Argv> events = normalised(install.recorder.events);
        ASSERT_GE(events.size(), 6u);
        EXPECT_EQ(events[5], install.selftest());
        EXPECT_EQ(std::count(events.begin(), events.end(), install.create()), c.created ? 1 : 0);
        EXPECT_EQ(events.back(), c.created ? install.run() : install.selftest());
        // The task stays registered: nothing deletes it after the failed start.
        EXPECT_EQ(std::find_if(events.begin() + 6, events.end(),
                               [](const Argv& a) { return a.size() > 1 && a[1] == "/Delete"; }),
                  events.end());
        const std::vector<std::string> lines = install.log_lines();
        ASSERT_EQ(lines.size(), c.created ? 2u : 1u);
        if (c.created) {
            EXPECT_EQ(lines[0], c.log);
            EXPECT_EQ(lines[1], "Служба установлена как задача «" + install.task + "»");
        } else {
            EXPECT_EQ(lines[0], "Агент не запускается из " + install.agent.string() + c.log);
        }
        EXPECT_TRUE(fs::is_empty(install.tmp));
    }
}

// Replacing the one agent executable stops the agents of every game folder;
// the other folders' tasks are started again however the install ends, or
// those folders go unwatched until the next logon.
TEST(AgentInstall, OtherFoldersAgentsAreStartedAgain) {
    const std::string other = "Lumvale Update Agent 0badf00d";
    const Argv query = {"schtasks", "/Query", "/FO", "CSV", "/NH"};
    const Argv run_other = {"schtasks", "/Run", "/TN", other};
    struct Case {
        const char* name;
        int create_status, query_status, run_other_status;
        bool copy_fails;  // the deployed copy cannot be written
        int exit_code;
        std::vector<std::string> log;  // after the install's own line, if any
    };
    const Case cases[] = {
        {"installed", 0, 0, 0, false, 0, {}},
        {"the other task does not start",
         0,
         0,
         1,
         false,
         0,
         {"Не удалось перезапустить задачу «" + other + "»: команда schtasks /Run завершилась с кодом 1"}},
        {"the task fails to register after the agents were stopped", 5, 0, 0, false, 1, {}},
        {"the agent cannot be copied after the agents were stopped", 0, 0, 0, true, 1, {}},
        {"the task list cannot be read",
         0,
         1,
         0,
         false,
         0,
         {"Не удалось перезапустить службы других папок игры: команда schtasks /Query завершилась с кодом 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        StandIn running_agent(install.agent);
        if (c.copy_fails) fs::create_directories((fs::path(install.agent) += COPY_TEMP_SUFFIX) / "locked");
        const std::string listing =
            "\"\\" + install.task + "\",\"N/A\",\"Ready\"\r\n\"\\" + other + "\",\"N/A\",\"Running\"\r\n";
        install.recorder.respond = [&](const Argv& argv) {
            if (argv[1] == "/Create") return CommandResult{c.create_status, ""};
            if (argv[1] == "/Query") return CommandResult{c.query_status, c.query_status == 0 ? listing : ""};
            if (argv == run_other) return CommandResult{c.run_other_status, ""};
            return CommandResult{};
        };
        EXPECT_EQ(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), c.exit_code);
        EXPECT_TRUE(running_agent.ended());

        const std::vector<Argv> events = normalised(install.recorder.events);
        std::vector<Argv> tail = {query};
        if (c.query_status == 0) tail.push_back(run_other);
        ASSERT_GE(events.size(), tail.size());
        EXPECT_EQ(std::vector<Argv>(events.end() - static_cast<long>(tail.size()), events.end()), tail);
        EXPECT_EQ(std::count(events.begin(), events.end(), query), 1);

        std::vector<std::string> lines = install.log_lines();
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // the install's own outcome
        EXPECT_EQ(lines, c.log);
    }
}

TEST(AgentInstall, UnreadableTargetFailsBeforeAnyCommand) {
    Install install;
    fs::create_directories(install.game / "chapter1_windows" / "data.win");
    EXPECT_THROW(install_agent_task(install.game, Platform::Windows, {install.recorder.pause()}), Error);
    EXPECT_TRUE(install.recorder.events.empty());
}

TEST(AgentInstall, OffWindowsOnlyALogLine) {
    for (Platform platform : {Platform::Mac, Platform::Other}) {
        Install install;
        EXPECT_EQ(install_agent_task(install.game, platform, {install.recorder.pause()}), 1);
        EXPECT_EQ(remove_agent_task(install.game, platform), 1);
        EXPECT_EQ(delete_agent_task(install.game, platform), 1);
        EXPECT_TRUE(install.recorder.events.empty());
        EXPECT_FALSE(fs::exists(install.agent));
        EXPECT_FALSE(fs::exists(agent_state_path(install.game)));
        std::string log = read_file(agent_log_path(install.game));
        EXPECT_EQ(log.substr(22), "Автоустановка службы поддерживается только на Windows\n");
    }
}

TEST(AgentRemove, EndsThenDeletesAndReturnsTheDeleteStatus) {
    Install install;
    install.recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Delete" ? 1 : 7, ""}; };
    EXPECT_EQ(remove_agent_task(install.game, Platform::Windows), 1);
    EXPECT_EQ(install.recorder.events, (std::vector<Argv>{install.remove_end(), install.remove_delete(),
                                                          install.legacy_end(), install.legacy_delete()}));

    install.recorder.events.clear();
    install.recorder.respond = nullptr;
    EXPECT_EQ(delete_agent_task(install.game, Platform::Windows), 0);
    EXPECT_EQ(install.recorder.events, (std::vector<Argv>{install.remove_delete(), install.legacy_delete()}));

    install.recorder.respond = [](const Argv&) -> CommandResult { throw Error("cannot start schtasks"); };
    EXPECT_THROW(remove_agent_task(install.game, Platform::Windows), Error);
}

// Only processes running this user's agent executable are stopped, found
// in-process: a program of the agent's name elsewhere keeps running.
TEST(AgentStop, StopsOnlyTheAgentHomesExecutable) {
    TempDir temp;
    // Set before `agent_executable` is called below, so that the agent home lies in the scratch
    // folder and no real agent of the user is touched.
    ScopedEnv home_env("HOME", (temp.path / "home").string());
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    StandIn agent(agent_executable(Platform::Other));
    StandIn elsewhere(temp.path / "Downloads" / "lumvale-agent");
    kill_agent_process(Platform::Other);
    EXPECT_TRUE(agent.ended());
    // This one is expected to survive, so the wait is kept short: it is spent in full on each
    // successful run.
    EXPECT_FALSE(elsewhere.ended(std::chrono::milliseconds(100)));
    EXPECT_TRUE(recorder.events.empty());
}

// Other game folders' tasks are read from the task list; an unreadable list
// keeps the home.
TEST(AgentHome, UsedByTheTasksOfOtherGameFolders) {
    const fs::path game = "C:\\Games\\DELTARUNE";
    const std::string own = agent_task_name(game);
    const std::string listing = "\"\\" + own +
                                "\",\"N/A\",\"Running\"\r\n"
                                "\"\\Lumvale Update Agent 0badf00d\",\"N/A\",\"Ready\"\r\n"
                                "\"\\Lumvale Update Agent 0badf00d\",\"N/A\",\"Ready\"\r\n"
                                "\"\\Lumvale Update Agent 12\",\"N/A\",\"Ready\"\r\n"
                                // Another user's task of another folder: that user's agent, not ours.
                                "\"\\Lumvale Update Agent 1234abcd S-1-5-21-7-7-7-1002\",\"N/A\",\"Ready\"\r\n"
                                // This user's task of another folder, and the earlier name of our own.
                                "\"\\" +
                                agent_task_name("D:\\DELTARUNE") +
                                "\",\"N/A\",\"Ready\"\r\n"
                                "\"\\" +
                                legacy_agent_task_name(game) +
                                "\",\"N/A\",\"Ready\"\r\n"
                                "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\r\n";
    EXPECT_EQ(agent_task_names(listing),
              (std::vector<std::string>{own, "Lumvale Update Agent 0badf00d",
                                        "Lumvale Update Agent 1234abcd S-1-5-21-7-7-7-1002",
                                        agent_task_name("D:\\DELTARUNE"), legacy_agent_task_name(game)}));

    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    recorder.respond = [&](const Argv&) { return CommandResult{0, listing}; };
    AgentHomeUsers users = agent_home_users(game, Platform::Windows);
    EXPECT_EQ(users.other_tasks,
              (std::vector<std::string>{"Lumvale Update Agent 0badf00d", agent_task_name("D:\\DELTARUNE")}));
    EXPECT_TRUE(users.in_use());
    EXPECT_EQ(recorder.events, (std::vector<Argv>{{"schtasks", "/Query", "/FO", "CSV", "/NH"}}));

    recorder.respond = [&](const Argv&) { return CommandResult{0, "\"\\" + own + "\",\"N/A\",\"Ready\"\r\n"}; };
    EXPECT_FALSE(agent_home_users(game, Platform::Windows).in_use());
    recorder.respond = [&](const Argv&) { return CommandResult{1, ""}; };
    users = agent_home_users(game, Platform::Windows);
    EXPECT_TRUE(users.in_use());
    EXPECT_EQ(users.failure, "команда schtasks /Query завершилась с кодом 1");
    recorder.respond = [&](const Argv&) -> CommandResult { throw Error("cannot start schtasks"); };
    EXPECT_EQ(agent_home_users(game, Platform::Windows).failure, "cannot start schtasks");

    recorder.events.clear();
    EXPECT_FALSE(agent_home_users(game, Platform::Other).in_use());
    EXPECT_TRUE(recorder.events.empty());
}

// The agent home is the user's folder: whatever the user's account renames
// or puts in its place, above it or in it, before the removal or between
// the listing and the deletes, only the program's files of the folder that
// was opened go, and nothing outside it. With administrator rights no link
// above the home is followed; without, the user's own link is.
TEST(AgentHome, RemovalTouchesNothingOutsideTheHeldHome) {
    struct World {
        fs::path root;
        fs::path local = root / "Local";
        fs::path home = local / "Lumvale";
        fs::path decoy = root / "Decoy" / "Lumvale";
        fs::path precious = root / "Documents" / "precious.txt";
    };
    struct Outcome {
        bool files_go;
        bool folder_goes;
    };
    struct Case {
        const char* name;
        std::function<void(const World&)> arrange;    // before the removal
        std::function<void(const World&)> swap;       // between listing and deleting
        std::function<fs::path(const World&)> meant;  // where the home's own files are then; empty: none
        Outcome as_admin, as_user;
    };
    auto home = [](const World& w) { return w.home; };
    auto agent_is_link_to = [](const fs::path& target) {
        return [target](const World& w) {
            fs::remove(w.home / "lumvale-agent.exe");
            const fs::path to = target.empty() ? w.precious : w.root / target;
            if (fs::is_directory(to)) fs::create_directory_symlink(to, w.home / "lumvale-agent.exe");
            else fs::create_symlink(to, w.home / "lumvale-agent.exe");
        };
    };
    const Outcome go{true, true}, stay{false, false};
    const Case cases[] = {
        {"nothing changes", nullptr, nullptr, home, go, go},
        {"the home is renamed and a link to another folder put in its place",
         nullptr,
         [](const World& w) {
             fs::rename(w.home, w.local / "Lumvale.moved");
             fs::create_directory_symlink(w.decoy, w.home);
         },
         [](const World& w) { return w.local / "Lumvale.moved"; },
         {true, false},
         {true, false}},
        {"a folder above is renamed and a link put in its place", nullptr,
         [](const World& w) {
             fs::rename(w.local, w.root / "Local.moved");
             fs::create_directory_symlink(w.decoy.parent_path(), w.local);
         },
         [](const World& w) { return w.root / "Local.moved" / "Lumvale"; }, go, go},
        {"the agent is replaced by a link to a file outside", nullptr, agent_is_link_to(""), home, go, go},
        {"the agent is a link to a file outside", agent_is_link_to(""), nullptr, home, go, go},
        {"the agent is a link to a folder outside", agent_is_link_to("Documents"), nullptr, home, go, go},
        {"the home is a link to another folder",
         [](const World& w) {
             fs::remove_all(w.home);
             fs::create_directory_symlink(w.decoy, w.home);
         },
         nullptr, [](const World&) { return fs::path(); }, stay, stay},
        {"a folder above is a link",
         [](const World& w) {
             fs::rename(w.local, w.root / "RealLocal");
             fs::create_directory_symlink(w.root / "RealLocal", w.local);
         },
         nullptr, [](const World& w) { return w.root / "RealLocal" / "Lumvale"; }, stay, go},
    };
    const std::function<void(const World&)>* swap = nullptr;
    const World* world = nullptr;
    int listed = 0;
    // The links the user's side put in the home's place or above it.
    std::vector<fs::path> links;
    auto note_links = [&](const World& w) {
        for (const fs::path& link : {w.home, w.local})
            if (fs::is_symlink(fs::symlink_status(link))) links.push_back(link);
    };
    set_step_observer([&](std::string_view step) {
        if (step != "agent-home:listed") return;
        ++listed;
        if (swap && *swap) {
            (*swap)(*world);
            note_links(*world);
        }
    });
    struct Unobserve {
        ~Unobserve() { set_step_observer(nullptr); }
    } unobserve;
    for (const Case& c : cases) {
        for (const bool admin : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (admin ? ", with administrator rights" : ", without"));
            TempDir temp;
            const World w{temp.path};
            ScopedEnv local_env("LOCALAPPDATA", w.local.string());
            for (const fs::path& folder : {w.home, w.decoy}) {
                write_file(folder / "lumvale-agent.exe", folder == w.home ? "agent" : "decoy agent");
                write_file(folder / "lumvale-agent.exe.4f2a.lumvale-tmp", "a copy cut short");
            }
            write_file(w.precious, "years of work");
            write_file(w.root / "Documents" / "sub" / "photo.jpg", "photo");
            if (c.arrange) c.arrange(w);
            swap = &c.swap;
            world = &w;
            listed = 0;
            links.clear();
            note_links(w);

            const bool result = remove_agent_home_files(Platform::Windows, admin);

            const Outcome& expected = admin ? c.as_admin : c.as_user;
            EXPECT_EQ(result, expected.files_go);
            if (c.swap) {
                EXPECT_EQ(listed, 1) << "the swap was made";
            }
            const fs::path meant = c.meant(w);
            if (!meant.empty()) {
                EXPECT_EQ(fs::exists(fs::symlink_status(meant)), !expected.folder_goes);
                for (const char* name : {"lumvale-agent.exe", "lumvale-agent.exe.4f2a.lumvale-tmp"})
                    EXPECT_EQ(fs::exists(fs::symlink_status(meant / name)), !expected.files_go) << name;
                if (!expected.files_go) {
                    EXPECT_EQ(read_file(meant / "lumvale-agent.exe"), "agent");
                }
            }
            // Nothing outside the home that was opened.
            EXPECT_EQ(read_file(w.decoy / "lumvale-agent.exe"), "decoy agent");
            EXPECT_EQ(read_file(w.decoy / "lumvale-agent.exe.4f2a.lumvale-tmp"), "a copy cut short");
            EXPECT_EQ(read_file(w.precious), "years of work");
            EXPECT_EQ(read_file(w.root / "Documents" / "sub" / "photo.jpg"), "photo");
            // A link the user put in the home's place or above it stays as it is.
            for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
        }
    }
}

TEST(AgentDeploy, CopiesWithTimesAndSkipsTheSameFile) {
    Install install;
    fs::path source = install.temp.path / "src" / "lumvale-updater";
    write_file(source, "agent program");
    fs::permissions(source, fs::perms(0755));
    deploy_agent_binary_from(source, Platform::Windows, {install.recorder.pause()});
    EXPECT_EQ(read_file(install.agent), "agent program");
    EXPECT_EQ(fs::last_write_time(install.agent), fs::last_write_time(source));
    EXPECT_TRUE(install.recorder.events.empty());

    // Started from the agent executable itself, named in another letter case on Windows.
    write_file(install.agent, "deployed");
    fs::path same = install.local / "LUMVALE" / "Lumvale-Agent.EXE";
    deploy_agent_binary_from(same, Platform::Windows, {install.recorder.pause()});
    EXPECT_EQ(read_file(install.agent), "deployed");
    EXPECT_TRUE(install.recorder.events.empty());
}

TEST(AgentDeploy, ThrowsTheLastErrorAfterSixAttempts) {
    Install install;
    fs::create_directories(install.agent / "locked");
    try {
        deploy_agent_binary(Platform::Windows, {install.recorder.pause()});
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find(install.agent.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(install.recorder.events, std::vector<Argv>(6, PAUSE));
}
