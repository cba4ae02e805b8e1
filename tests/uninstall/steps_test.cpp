// The uninstall steps without any window: a full uninstall after an update,
// the command sequence on Windows, each failing step with its entry while the
// others still run, the launcher on both layouts, the forced folder removal,
// and a restore killed half-way and run again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "agent/task.h"
#include "agent/translation_state.h"
#include "patching/extras.h"
#include "patching/step_hook.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "uninstall/steps.h"
#include "uninstall_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace uninstall_test;

namespace {

std::int64_t mtime_seconds(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// The game's own files are back, and everything the translation added is gone.
void expect_restored(const UpdatedGame& g, Platform platform) {
    for (const GameFile& file : game_files()) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(read_file(g.game / file.target), original_content(file.name, g.data_size));
        EXPECT_FALSE(fs::exists(g.game / file.backup));
        EXPECT_EQ(fs::status(g.game / file.target).permissions(), fs::perms(0640));
        EXPECT_EQ(mtime_seconds(g.game / file.target), 1500000000);
        EXPECT_FALSE(fs::exists(fs::path(g.game / file.target) += ".lumvale-tmp"));
    }
    EXPECT_EQ(read_file(g.game / "chapter2_windows/data.win"), "FORM chapter 2, never patched");
    EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
    for (const char* gone :
         {"deltarune_original.exe", "update.exe", "ru_data.json", "lumvale_translation_version.json", "lumvale_update"})
        EXPECT_FALSE(fs::exists(g.game / gone)) << gone;
    EXPECT_FALSE(fs::exists(g.agent_home(platform)));
    EXPECT_TRUE(g.settings_reset()) << g.settings();
}

// The agent home an elevated twin is told, for one scope.
struct ScopedAgentHome {
    explicit ScopedAgentHome(const fs::path& home) { set_agent_home(home); }
    ~ScopedAgentHome() { set_agent_home({}); }
    ScopedAgentHome(const ScopedAgentHome&) = delete;
    ScopedAgentHome& operator=(const ScopedAgentHome&) = delete;
};

// Calls `hook` with a target's name as its backup is about to be renamed over
// it (the step "restore:<name>:staged"); an exception fails that target.
// nullptr: no observer.
void set_restore_hook(std::function<void(const std::string& name)> hook) {
    if (!hook) return set_step_observer(nullptr);
    set_step_observer([hook = std::move(hook)](std::string_view step) {
        constexpr std::string_view prefix = "restore:", suffix = ":staged";
        if (step.size() > prefix.size() + suffix.size() && step.substr(0, prefix.size()) == prefix &&
            step.substr(step.size() - suffix.size()) == suffix)
            hook(std::string(step.substr(prefix.size(), step.size() - prefix.size() - suffix.size())));
    });
}

}  // namespace

TEST(DoUninstall, AfterAnUpdateTheGamesOwnFilesComeBack) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});

    expect_restored(g, Platform::Other);
    // No task off Windows; the agents are looked up in-process; one pause.
    EXPECT_EQ(recorder.events, (std::vector<Argv>{{"pause", "1000"}}));
}

// On Windows the task is ended and deleted (a missing task is no failure),
// the agents are stopped, and only then are the game's files touched.
TEST(DoUninstall, WindowsRemovesTheTaskAndStopsTheAgentsFirst) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    bool restored_before_stop = false;
    recorder.respond = [&](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
    recorder.on_pause = [&] {
        if (recorder.events.size() == 4) restored_before_stop = !fs::exists(g.game / "data.orig.win");
    };
    const std::string task = agent_task_name(g.game);

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Windows, {recorder.pause()}),
              std::vector<std::string>{});

    const std::string legacy = legacy_agent_task_name(g.game);
    EXPECT_EQ(recorder.events, (std::vector<Argv>{{"schtasks", "/End", "/TN", task},
                                                  {"schtasks", "/Delete", "/TN", task, "/F"},
                                                  {"schtasks", "/End", "/TN", legacy},
                                                  {"schtasks", "/Delete", "/TN", legacy, "/F"},
                                                  {"schtasks", "/Query", "/FO", "CSV", "/NH"},
                                                  {"pause", "1000"}}));
    EXPECT_FALSE(restored_before_stop);
    EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
    EXPECT_FALSE(fs::exists(g.agent_home(Platform::Windows)));
    EXPECT_TRUE(g.settings_reset()) << g.settings();

    // Without the agent flag only the task list is read (for the agent home)
    // and nothing waits.
    UpdatedGame h;
    Recorder quiet;
    ScopedCommandRunner scoped_quiet(quiet);
    EXPECT_EQ(do_uninstall(h.game, AgentRemoval::Keep, Platform::Windows, {quiet.pause()}), std::vector<std::string>{});
    EXPECT_EQ(quiet.events, (std::vector<Argv>{{"schtasks", "/Query", "/FO", "CSV", "/NH"}}));
}

// The agent home serves the tasks of every game folder: while another
// folder's task remains (or the task list cannot be read), the home and the
// agents stay; only the unread list is reported.
TEST(DoUninstall, KeepsTheAgentHomeWhileAnotherGameFolderUsesIt) {
    for (const char* listing : {"\"\\Lumvale Update Agent 0badf00d\",\"N/A\",\"Running\"\r\n", "!"}) {
        SCOPED_TRACE(listing);
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        const std::string answer = listing;
        recorder.respond = [&](const Argv& argv) {
            if (argv[1] != "/Query") return CommandResult{1, ""};
            return answer == "!" ? CommandResult{1, ""} : CommandResult{0, answer};
        };
        const std::vector<std::string> errors =
            do_uninstall(g.game, AgentRemoval::Remove, Platform::Windows, {recorder.pause()});
        if (answer == "!") {
            // The list could not be read: the result says the agent stayed, and why.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0],
                      std::string(AGENT_KEPT_UNREAD_TASKS) + "команда schtasks /Query завершилась с кодом 1");
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
        EXPECT_EQ(read_file(g.agent_home(Platform::Windows) / "lumvale-agent.exe"), "agent");
        // The agents are not stopped: no pause after a stop.
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), Argv{"pause", "1000"}), 0);
        EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
        EXPECT_TRUE(g.settings_reset()) << g.settings();
    }
}

// Every step runs whatever failed before it; each failure adds its own entry.
TEST(DoUninstall, EachFailingStepAddsItsEntryAndTheOthersStillRun) {
    struct Case {
        const char* name;
        Platform platform;
        std::function<void(UpdatedGame&, Recorder&)> arrange;
        std::string entry_prefix;
        std::function<void(const UpdatedGame&)> check;
    };
    const Case cases[] = {
        {"a backup that cannot be put back", Platform::Other,
         [](UpdatedGame& g, Recorder&) {
             // A folder in the backup's place cannot be renamed over the target.
             fs::remove(g.game / "chapter1_windows/data.orig.win");
             write_file(g.game / "chapter1_windows/data.orig.win/held", "x");
         },
         "Восстановление ch1: ",
         [](const UpdatedGame& g) {
             EXPECT_EQ(read_file(g.game / "chapter1_windows/data.win"), translated_content("ch1"));
             EXPECT_EQ(read_file(g.game / "chapter1_windows/data.orig.win/held"), "x");
             for (const char* name : {"ch_sel", "ch3", "ch4"}) {
                 for (const GameFile& file : game_files())
                     if (file.name == std::string(name)) {
                         EXPECT_EQ(read_file(g.game / file.target), original_content(name)) << name;
                         EXPECT_FALSE(fs::exists(g.game / file.backup)) << name;
                     }
             }
             EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
         }},
        {"the launcher cannot be put back", Platform::Other,
         [](UpdatedGame& g, Recorder&) {
             fs::remove(g.game / "DELTARUNE.exe");
             write_file(g.game / "DELTARUNE.exe/held", "x");
         },
         "Восстановление запускающего файла: ",
         [](const UpdatedGame& g) {
             EXPECT_EQ(read_file(g.game / "deltarune_original.exe"), g.launcher);
             EXPECT_EQ(read_file(g.game / "data.win"), original_content("ch_sel"));
         }},
        {"a translation file that cannot be deleted", Platform::Other,
         [](UpdatedGame& g, Recorder&) {
             fs::remove(g.game / "ru_data.json");
             write_file(g.game / "ru_data.json/held", "x");
         },
         "Удаление ru_data.json: ",
         [](const UpdatedGame& g) {
             EXPECT_FALSE(fs::exists(g.game / "lumvale_translation_version.json"));
             EXPECT_FALSE(fs::exists(g.game / "update.exe"));
         }},
        {"the settings file cannot be written", Platform::Other,
         [](UpdatedGame& g, Recorder&) {
             fs::remove_all(g.ini.parent_path());
             write_file(g.ini.parent_path(), "a file where the folder should be");
         },
         "Сброс настроек: ", [](const UpdatedGame& g) { EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher); }},
        {"the task command cannot be started", Platform::Windows,
         [](UpdatedGame&, Recorder& r) {
             r.respond = [](const Argv& argv) -> CommandResult {
                 if (argv[0] == "schtasks") throw Error("Не удалось запустить schtasks");
                 return {0, ""};
             };
         },
         "Служба: ",
         [](const UpdatedGame& g) { EXPECT_EQ(read_file(g.game / "data.win"), original_content("ch_sel")); }},
    };
    // Without a readable task list the agent stays, which has an entry of its own.
    auto kept_agent = [](const std::string& entry) { return entry.rfind(AGENT_KEPT_UNREAD_TASKS, 0) == 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        c.arrange(g, recorder);

        std::vector<std::string> errors = do_uninstall(g.game, AgentRemoval::Remove, c.platform, {recorder.pause()});
        if (std::string(c.name) == "the task command cannot be started") {
            ASSERT_EQ(std::count_if(errors.begin(), errors.end(), kept_agent), 1) << errors.back();
            errors.erase(std::remove_if(errors.begin(), errors.end(), kept_agent), errors.end());
        }

        if (c.entry_prefix.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
        } else {
            ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors.front());
            EXPECT_EQ(errors[0].rfind(c.entry_prefix, 0), 0u) << errors[0];
            EXPECT_GT(errors[0].size(), c.entry_prefix.size()) << "the entry names the failure";
        }
        c.check(g);
        // The settings are reset even when the rest failed.
        if (c.entry_prefix != "Сброс настроек: ") {
            EXPECT_TRUE(g.settings_reset()) << g.settings();
        }
    }
}

// The agent home's removal: six attempts half a second apart, and nothing
// marked for deletion at restart (the folder is the user's to change).
TEST(RemoveAgentHomeForcefully, AttemptsHalfASecondApart) {
    for (Platform platform : {Platform::Windows, Platform::Other, Platform::Mac}) {
        SCOPED_TRACE(static_cast<int>(platform));
        TempDir temp;
        const fs::path folder = temp.path / "Lumvale";
        ScopedAgentHome scoped_home(folder);
        write_file(folder / (agent_exe_name(platform) + ".lumvale-tmp"), "a copy cut short");
        UndeletableFile held(folder / agent_exe_name(platform));
        if (!held.held) GTEST_SKIP() << "this file system cannot make a file undeletable";
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);

        EXPECT_FALSE(remove_agent_home_forcefully(platform, {recorder.pause()}));

        EXPECT_EQ(recorder.events, std::vector<Argv>(6, Argv{"pause", "500"}));
        EXPECT_TRUE(fs::exists(held.path));
        EXPECT_FALSE(fs::exists(folder / (agent_exe_name(platform) + ".lumvale-tmp")));
    }
    // Released after the third attempt: the fourth succeeds, and the folder,
    // empty then, goes too.
    TempDir temp;
    const fs::path folder = temp.path / "Lumvale";
    std::optional<ScopedAgentHome> scoped_home(std::in_place, folder);
    auto held = std::make_unique<UndeletableFile>(folder / "lumvale-agent");
    Recorder recorder;
    int pauses = 0;
    recorder.on_pause = [&] {
        if (++pauses == 3) held.reset();
    };
    EXPECT_TRUE(remove_agent_home_forcefully(Platform::Other, {recorder.pause()}));
    EXPECT_EQ(recorder.events, std::vector<Argv>(3, Argv{"pause", "500"}));
    EXPECT_FALSE(fs::exists(folder));
    // A folder that is not there: true at once.
    scoped_home.emplace(temp.path / "never");
    EXPECT_TRUE(remove_agent_home_forcefully(Platform::Other, {recorder.pause()}));
    EXPECT_EQ(recorder.events.size(), 3u);
}

// An agent home whose program file survives: the entry says where the
// folder is, on Windows too (nothing is left for deletion at restart).
TEST(DoUninstall, AgentHomeThatSurvivesIsReported) {
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        SCOPED_TRACE(static_cast<int>(platform));
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
        const fs::path home = g.agent_home(platform);
        UndeletableFile held(home / agent_exe_name(platform));
        if (!held.held) GTEST_SKIP() << "this file system cannot make a file undeletable";

        const std::vector<std::string> errors =
            do_uninstall(g.game, AgentRemoval::Remove, platform, {recorder.pause()});

        EXPECT_EQ(errors, std::vector<std::string>{"Не удалось полностью удалить папку агента: " + home.string()});
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), Argv{"pause", "500"}), 6);
        EXPECT_TRUE(g.settings_reset());
        EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
    }
}

// An agent home the user's side has replaced by a link is never entered:
// what the link names keeps its files, the link stays, and the entry says
// that the home could not be removed.
TEST(DoUninstall, AgentHomeThatIsALinkIsReportedAndNotEntered) {
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        SCOPED_TRACE(static_cast<int>(platform));
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
        const fs::path home = g.agent_home(platform);
        const fs::path elsewhere = g.temp.path / "Elsewhere";
        write_file(elsewhere / agent_exe_name(platform), "not ours to delete");
        fs::remove_all(home);
        fs::create_directory_symlink(elsewhere, home);

        const std::vector<std::string> errors =
            do_uninstall(g.game, AgentRemoval::Remove, platform, {recorder.pause()});

        EXPECT_EQ(errors, std::vector<std::string>{AGENT_LEFT_IN_PLACE + home.string()});
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), Argv{"pause", "500"}), 6);
        EXPECT_EQ(read_file(elsewhere / agent_exe_name(platform)), "not ours to delete");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home)));
        EXPECT_TRUE(g.settings_reset());
        EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"), g.launcher);
    }
}

// Whatever folder the agent home names (an --agent-home of documents, a
// home holding a link), the uninstall takes only the program's own files.
TEST(DoUninstall, AgentHomeLosesOnlyTheProgramsOwnFiles) {
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        SCOPED_TRACE(static_cast<int>(platform));
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
        const fs::path documents = g.temp.path / "Documents";
        const fs::path elsewhere = g.temp.path / "Elsewhere";
        write_file(elsewhere / "kept.txt", "behind a link");
        write_file(documents / agent_exe_name(platform), "agent");
        write_file(documents / (agent_exe_name(platform) + ".lumvale-tmp"), "a copy cut short");
        // What switches to new builds of the program leave: the old and the
        // new agent beside the agent, the build record, the time of the look.
        const std::vector<std::string> switch_files = {agent_exe_name(platform) + ".lumvale-prev",
                                                       agent_exe_name(platform) + ".lumvale-new", "program_build.txt",
                                                       "program_check.txt"};
        for (const std::string& name : switch_files) write_file(documents / name, "of a switch");
        write_file(g.game / "update.exe.lumvale-prev", "an older build");
        write_file(g.game / "DELTARUNE.exe.lumvale-new", "a newer build");
        write_file(documents / "thesis.odt", "years of work");
        write_file(documents / "photos" / "cat.jpg", "cat");
        fs::create_directory_symlink(elsewhere, documents / "linked");
        std::optional<ScopedAgentHome> scoped_home(std::in_place, documents);
        const std::vector<std::string> errors =
            do_uninstall(g.game, AgentRemoval::Remove, platform, {recorder.pause()});
        scoped_home.reset();

        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(documents / agent_exe_name(platform)));
        EXPECT_FALSE(fs::exists(documents / (agent_exe_name(platform) + ".lumvale-tmp")));
        for (const std::string& name : switch_files) EXPECT_FALSE(fs::exists(documents / name)) << name;
        EXPECT_FALSE(fs::exists(g.game / "update.exe.lumvale-prev"));
        EXPECT_FALSE(fs::exists(g.game / "DELTARUNE.exe.lumvale-new"));
        EXPECT_EQ(read_file(documents / "thesis.odt"), "years of work");
        EXPECT_EQ(read_file(documents / "photos" / "cat.jpg"), "cat");
        EXPECT_EQ(read_file(documents / "linked" / "kept.txt"), "behind a link");
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), Argv{"pause", "500"}), 0);
    }
}

// The agent home an elevated twin is told comes from the user's side: once
// the program's files are gone, the folder itself goes only when it bears
// the agent home's own name. An empty folder of any other name (one the
// system keeps, such as C:\Config.Msi) is never removed with administrator
// rights on a command line's word.
TEST(DoUninstall, OnlyTheAgentHomesOwnFolderGoesOnceEmptied) {
    struct Case {
        const char* folder;
        bool with_agent;
        bool folder_goes;
    };
    const Case cases[] = {
        {"Lumvale", true, true},
        {"Lumvale", false, true},
        {"Config.Msi", false, false},
        {"Config.Msi", true, false},
    };
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.folder) + (c.with_agent ? " with the agent" : " empty") +
                         (platform == Platform::Windows ? ", Windows" : ", other"));
            UpdatedGame g;
            Recorder recorder;
            ScopedCommandRunner scoped(recorder);
            recorder.respond = [](const Argv& argv) { return CommandResult{argv[1] == "/Query" ? 0 : 1, ""}; };
            const fs::path home = g.temp.path / "Told" / c.folder;
            fs::create_directories(home);
            if (c.with_agent) write_file(home / agent_exe_name(platform), "agent");
            std::optional<ScopedAgentHome> scoped_home(std::in_place, home);
            const std::vector<std::string> errors =
                do_uninstall(g.game, AgentRemoval::Remove, platform, {recorder.pause()});
            scoped_home.reset();

            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(home / agent_exe_name(platform)));
            EXPECT_EQ(fs::exists(home), !c.folder_goes);
        }
    }
}

// The agent folder in the game folder goes whole, but a link in it (or in
// its place) goes as itself: what it names stays.
TEST(DoUninstall, AgentFolderLinksAreNotEntered) {
    for (const bool folder_is_link : {false, true}) {
        SCOPED_TRACE(folder_is_link ? "the agent folder is a link" : "a link inside the agent folder");
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        const fs::path outside = g.temp.path / "Documents";
        write_file(outside / "document.txt", "years of work");
        if (folder_is_link) {
            fs::remove_all(g.game / "lumvale_update");
            fs::create_directory_symlink(outside, g.game / "lumvale_update");
        } else {
            fs::create_directory_symlink(outside, g.game / "lumvale_update" / "bin" / "win" / "cache");
        }

        do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});

        EXPECT_FALSE(fs::exists(fs::symlink_status(g.game / "lumvale_update")));
        EXPECT_EQ(read_file(outside / "document.txt"), "years of work");
    }
}

TEST(RestoreOriginalExecutable, MacRenamesEveryOriginalInTheBundle) {
    TempDir temp;
    const fs::path contents = temp.path / "DELTARUNE.app" / "Contents";
    const fs::path game = contents / "Resources";
    const fs::path macos = contents / "MacOS";
    write_file(macos / "DELTARUNE_original", "game launcher");
    fs::permissions(macos / "DELTARUNE_original", fs::perms(0600));
    write_file(macos / "DELTARUNE", "the program");
    write_file(macos / "Helper_original", "helper");
    write_file(macos / "Keep", "keep");
    write_file(game / "DELTARUNE_original", "not in the bundle folder");

    restore_original_executable(game, Platform::Mac);

    EXPECT_EQ(read_file(macos / "DELTARUNE"), "game launcher");
    EXPECT_EQ(fs::status(macos / "DELTARUNE").permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(macos / "Helper"), "helper");
    EXPECT_EQ(fs::status(macos / "Helper").permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(macos / "DELTARUNE_original"));
    EXPECT_EQ(read_file(macos / "Keep"), "keep");
    EXPECT_EQ(read_file(game / "DELTARUNE_original"), "not in the bundle folder");

    // The Windows layout is not consulted on macOS; without a MacOS folder
    // nothing happens.
    write_file(game / "deltarune_original.exe", "win");
    restore_original_executable(temp.path / "elsewhere" / "Resources", Platform::Mac);
    restore_original_executable(game, Platform::Mac);
    EXPECT_TRUE(fs::exists(game / "deltarune_original.exe"));

    // A rename that fails ends the operation with that failure.
    write_file(macos / "Blocked_original", "x");
    write_file(macos / "Blocked/inside", "a non-empty folder in the way");
    EXPECT_THROW(restore_original_executable(game, Platform::Mac), Error);
}

// The moved launcher comes back only over a build of the program (any
// build: the signature decides) or into an empty place; a launcher that a
// game update put there stays, and the older moved one goes.
TEST(RestoreOriginalExecutable, WindowsLayoutMovesTheLauncherBackOnlyOverTheProgram) {
    struct Case {
        const char* label;
        std::optional<std::string> in_place;  // DELTARUNE.exe before; nullopt: missing
        std::string expected;
    };
    const std::string program = "another build " + program_signature() + " of the program";
    const Case cases[] = {
        {"the program", program, "launcher"},
        {"missing", std::nullopt, "launcher"},
        {"the game's newer launcher", std::string("newer launcher of the game"), "newer launcher of the game"},
    };
    for (Platform platform : {Platform::Windows, Platform::Other}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            TempDir temp;
            write_file(temp.path / "deltarune_original.exe", "launcher");
            if (c.in_place) write_file(temp.path / "DELTARUNE.exe", *c.in_place);
            restore_original_executable(temp.path, platform);
            EXPECT_EQ(read_file(temp.path / "DELTARUNE.exe"), c.expected);
            EXPECT_FALSE(fs::exists(temp.path / "deltarune_original.exe"));
            EXPECT_FALSE(fs::exists(temp.path / "DELTARUNE.exe.lumvale-old"));
            // Nothing to restore: nothing changes.
            restore_original_executable(temp.path, platform);
            EXPECT_EQ(read_file(temp.path / "DELTARUNE.exe"), c.expected);
        }
        // The program stands in for a launcher that is gone: said, not hidden.
        {
            TempDir lost;
            write_file(lost.path / "DELTARUNE.exe", program);
            EXPECT_THROW(restore_original_executable(lost.path, platform), Error);
            EXPECT_EQ(read_file(lost.path / "DELTARUNE.exe"), program);
        }
        // A launcher that cannot be read (this process's memory file, whose
        // first page is unmapped) is neither kept nor replaced.
        TempDir temp;
        write_file(temp.path / "deltarune_original.exe", "launcher");
        fs::create_symlink("/proc/self/mem", temp.path / "DELTARUNE.exe");
        EXPECT_THROW(restore_original_executable(temp.path, platform), Error);
        EXPECT_TRUE(fs::is_symlink(temp.path / "DELTARUNE.exe"));
        EXPECT_EQ(read_file(temp.path / "deltarune_original.exe"), "launcher");
    }
}

// After a game update the uninstall keeps the game's newer files: a backup
// goes back only over the translated file it belongs to, a replaced target
// keeps the game's file and loses its stale backup, and the newer launcher
// stays. The game ends up as one whole build.
TEST(DoUninstall, AfterAGameUpdateTheGamesNewerFilesStay) {
    struct Case {
        const char* label;
        std::vector<std::string> replaced;  // targets the game update replaced
        bool launcher_replaced;
    };
    const Case cases[] = {
        {"every target and the launcher", {"ch_sel", "ch1", "ch3", "ch4"}, true},
        {"some targets", {"ch1", "ch4"}, false},
        {"only the root target", {"ch_sel"}, false},
        {"only the launcher", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        // The install recorded its translated files.
        lumvale::InstalledRecord record;
        for (const GameFile& file : game_files())
            record.push_back(lumvale::digest_file(file.name, g.game / file.target));
        lumvale::write_translated_record(g.game, record);
        auto replaced = [&](const std::string& name) {
            return std::find(c.replaced.begin(), c.replaced.end(), name) != c.replaced.end();
        };
        for (const GameFile& file : game_files())
            if (replaced(file.name)) write_file(g.game / file.target, new_build_content(file.name));
        if (c.launcher_replaced) write_file(g.game / "DELTARUNE.exe", "MZ the game's newer launcher");

        EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
                  std::vector<std::string>{});

        for (const GameFile& file : game_files()) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(read_file(g.game / file.target),
                      replaced(file.name) ? new_build_content(file.name) : original_content(file.name));
            EXPECT_FALSE(fs::exists(g.game / file.backup));
        }
        EXPECT_EQ(read_file(g.game / "DELTARUNE.exe"),
                  c.launcher_replaced ? "MZ the game's newer launcher" : g.launcher);
        EXPECT_FALSE(fs::exists(g.game / "deltarune_original.exe"));
        EXPECT_TRUE(g.settings_reset()) << g.settings();
    }
}

// A translated file whose backup is gone cannot be given back: the entry says
// so and the file stays as it is (the store's file check repairs it).
TEST(DoUninstall, ATranslatedFileWithoutItsBackupIsReported) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    fs::remove(g.game / "chapter3_windows/data.orig.win");

    const std::vector<std::string> errors =
        do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Восстановление ch3: ", 0), 0u) << errors[0];
    EXPECT_EQ(read_file(g.game / "chapter3_windows/data.win"), translated_content("ch3"));
    EXPECT_EQ(read_file(g.game / "data.win"), original_content("ch_sel"));
}

// An uninstall killed in the middle of restoring the data files (right
// before each target's turn), then run again: at no moment is a data file
// torn or its backup gone without the game's file in its place, and the
// second run brings every one of the game's files back intact.
TEST(DoUninstall, KilledWhileRestoringThenRunAgain) {
    for (std::size_t kill_at = 0; kill_at < game_files().size(); ++kill_at) {
        SCOPED_TRACE(kill_at);
        UpdatedGame g;
        Recorder recorder;  // no real agent lookups in the child
        ScopedCommandRunner scoped(recorder);
        const std::string victim = game_files()[kill_at].name;

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_restore_hook([&victim](const std::string& name) {
                if (name == victim) ::kill(::getpid(), SIGKILL);
            });
            do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {[](std::chrono::milliseconds) {}});
            ::_exit(0);
        }
        EXPECT_EQ(test::wait_for_child(child), 128 + SIGKILL) << "the uninstall was not killed at " << victim;

        for (std::size_t i = 0; i < game_files().size(); ++i) {
            const GameFile& file = game_files()[i];
            SCOPED_TRACE(file.name);
            const bool backup_left = fs::exists(g.game / file.backup);
            EXPECT_EQ(backup_left, i >= kill_at);
            const std::string target = read_file(g.game / file.target);
            if (backup_left) {
                EXPECT_EQ(read_file(g.game / file.backup), original_content(file.name));
                EXPECT_EQ(target, translated_content(file.name));
            } else {
                EXPECT_EQ(target, original_content(file.name));
            }
        }

        EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
                  std::vector<std::string>{});
        expect_restored(g, Platform::Other);
    }
}

// An uninstall that could not give one data file back (the game held it
// open, say), then run again once the obstacle is gone: the second run
// finds the translated file and its backup as the first one left them and
// restores the game's own file. The same holds for an install that kept the
// record of its translated files and for one that kept none.
TEST(DoUninstall, ATargetLeftTranslatedIsRestoredByTheNextRun) {
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "with the install's record" : "without a record");
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        if (recorded) {
            lumvale::InstalledRecord record;
            for (const GameFile& file : game_files())
                record.push_back(lumvale::digest_file(file.name, g.game / file.target));
            lumvale::write_translated_record(g.game, record);
        }
        // ch1's backup cannot be put in place (the game holds the file open).
        set_restore_hook([](const std::string& name) {
            if (name == "ch1") throw Error("файл занят другой программой");
        });
        const std::vector<std::string> first =
            do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
        set_restore_hook(nullptr);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].rfind("Восстановление ch1: ", 0), 0u) << first[0];
        EXPECT_EQ(read_file(g.game / "chapter1_windows/data.win"), translated_content("ch1"));
        EXPECT_EQ(read_file(g.game / "chapter1_windows/data.orig.win"), original_content("ch1"));

        // Whatever else the program does with the folder meanwhile, ch1 is
        // still the translated file with the game's own file as its backup.
        const std::vector<TargetCheck> checks = check_targets(g.game, Platform::Other);
        EXPECT_EQ(checks[1].content, TargetContent::Translated) << "ch1 taken for the game's own file";

        EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
                  std::vector<std::string>{});
        expect_restored(g, Platform::Other);
    }
}

// The store delivers a new build of a data file while the uninstall is
// giving the others back: the new file stays (the backup belongs to the
// build before it), and the run after it clears the stale backup.
TEST(DoUninstall, TheStoreReplacesAFileWhileOthersAreRestored) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    const GameFile& first = game_files()[0];
    const GameFile& replaced = game_files()[2];
    // The store's new file comes as the first target's turn comes.
    set_restore_hook([&](const std::string& name) {
        if (name != first.name) return;
        const fs::path staged = fs::path(g.game / replaced.target) += ".store-download";
        write_file(staged, new_build_content(replaced.name));
        fs::rename(staged, g.game / replaced.target);
    });
    const std::vector<std::string> errors =
        do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
    set_restore_hook(nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(std::string("Восстановление ") + replaced.name + ": ", 0), 0u) << errors[0];

    for (const GameFile& file : game_files()) {
        SCOPED_TRACE(file.name);
        const std::string expected =
            file.name == replaced.name ? new_build_content(file.name) : original_content(file.name);
        EXPECT_TRUE(read_file(g.game / file.target) == expected) << "not the game's current file";
    }
    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});
    EXPECT_EQ(read_file(g.game / replaced.target), new_build_content(replaced.name));
    for (const GameFile& file : game_files()) EXPECT_FALSE(fs::exists(g.game / file.backup)) << file.name;
    EXPECT_FALSE(fs::exists(g.game / "lumvale_update"));
}

// A translation installed by a build that kept no record of its files, then a
// game update of the chapter-select file alone, then the uninstall: the other
// data files still hold the translation (it marks each of them), so their
// backups, the game's own files, go back over them instead of being thrown
// away; and a data file the update did replace keeps the game's new file.
TEST(DoUninstall, WithoutARecordAfterTheGameReplacedTheRootOnly) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    write_file(g.game / "data.win", new_build_content("ch_sel"));
    write_file(g.game / "chapter4_windows/data.win", new_build_content("ch4"));

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});

    for (const GameFile& file : game_files()) {
        SCOPED_TRACE(file.name);
        const bool replaced = file.name == std::string("ch_sel") || file.name == std::string("ch4");
        EXPECT_EQ(read_file(g.game / file.target),
                  replaced ? new_build_content(file.name) : original_content(file.name));
        EXPECT_FALSE(fs::exists(g.game / file.backup));
    }
}

// A target that is gone while its backup is there: the translation never
// removes one, so the game no longer has it, whatever the record says or
// whatever else the game replaced. Its backup belongs to an older build and
// goes, nothing is put in its place, and a record kept for a later run (a
// data file that could not be given back) no longer names it.
TEST(DoUninstall, AMissingTargetNeverComesBack) {
    struct Case {
        const char* label;
        bool record;            // the install's record of translated files
        bool record_lists_ch4;  // ... with an entry for ch4
        bool ch1_replaced;      // the game put a new build of ch1 in place
    };
    const Case cases[] = {
        {"listed, the game otherwise untouched", true, true, false},
        {"listed, and the game brought a new build", true, true, true},
        {"not listed", true, false, false},
        {"no record", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdatedGame g;
        Recorder recorder;
        ScopedCommandRunner scoped(recorder);
        if (c.record) {
            lumvale::InstalledRecord record;
            for (const GameFile& file : game_files())
                if (file.name != std::string("ch4") || c.record_lists_ch4)
                    record.push_back(lumvale::digest_file(file.name, g.game / file.target));
            lumvale::write_translated_record(g.game, record);
        }
        if (c.ch1_replaced) write_file(g.game / "chapter1_windows/data.win", new_build_content("ch1"));
        fs::remove(g.game / "chapter4_windows/data.win");

        EXPECT_EQ(lumvale::restore_backups(g.game, Platform::Other), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(g.game / "chapter4_windows/data.win"));
        EXPECT_FALSE(fs::exists(g.game / "chapter4_windows/data.orig.win"));
        for (const lumvale::InstalledFile& file : lumvale::read_translated_record(g.game)) EXPECT_NE(file.name, "ch4");
        EXPECT_EQ(read_file(g.game / "chapter1_windows/data.win"),
                  c.ch1_replaced ? new_build_content("ch1") : original_content("ch1"));
        EXPECT_EQ(read_file(g.game / "data.win"), original_content("ch_sel"));

        EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
                  std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(g.game / "chapter4_windows/data.win"));
    }
}

// The extra files as the install recorded them: a game file one replaced is
// renamed back, one it added is removed, one the game changed since stays.
// ru_data.json is the translation's own file wherever it came from (an older
// build left it unrecorded): never kept, it goes. What cannot be settled
// keeps the record and the backups for the next run.
TEST(DoUninstall, ExtraFilesGoBackAsTheInstallRecordedThem) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    TempDir release;
    write_file(release.path / "copy/ru_data.json", "{\"ru\": 1}");
    write_file(release.path / "copy/chapter1/added.txt", "added by the translation");
    write_file(release.path / "copy/chapter4/lang/en.json", "translated en");
    write_file(release.path / "copy/chapter4/lang/fr.json", "translated fr");
    write_file(g.game / "ru_data.json", "left by an older build");
    write_file(g.game / "chapter4_windows/lang/en.json", "the game's en");
    write_file(g.game / "chapter4_windows/lang/fr.json", "the game's fr");
    lumvale::install_extra_files(release.path, g.game, Platform::Other);
    EXPECT_EQ(read_file(g.game / "ru_data.json"), "{\"ru\": 1}");
    EXPECT_FALSE(fs::exists(lumvale::extra_backup_path(g.game, "ru_data.json")));
    EXPECT_EQ(read_file(g.game / "chapter4_windows/lang/en.json"), "translated en");
    EXPECT_EQ(read_file(g.game / "chapter1_windows/added.txt"), "added by the translation");
    // The game updates fr.json meanwhile: its new file is the game's.
    write_file(g.game / "chapter4_windows/lang/fr.json", "the game's newer fr");

    {
        SCOPED_TRACE("a backup that cannot be put back");
        const fs::path backup = lumvale::extra_backup_path(g.game, "chapter4_windows/lang/en.json");
        const fs::path aside = g.temp.path / "aside.json";
        fs::rename(backup, aside);
        write_file(backup / "held", "x");
        const std::vector<std::string> errors =
            do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Восстановление chapter4_windows/lang/en.json: ", 0), 0u) << errors[0];
        EXPECT_EQ(read_file(g.game / "chapter4_windows/lang/en.json"), "translated en");
        EXPECT_TRUE(fs::exists(lumvale::extra_record_path(g.game)));
        EXPECT_FALSE(fs::exists(g.game / "lumvale_update/bin"));
        fs::remove_all(backup);
        fs::rename(aside, backup);
    }

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(g.game / "ru_data.json"));
    EXPECT_EQ(read_file(g.game / "chapter4_windows/lang/en.json"), "the game's en");
    EXPECT_EQ(read_file(g.game / "chapter4_windows/lang/fr.json"), "the game's newer fr");
    EXPECT_FALSE(fs::exists(g.game / "chapter1_windows/added.txt"));
    EXPECT_FALSE(fs::exists(g.game / "lumvale_update"));
    for (const GameFile& file : game_files())
        EXPECT_EQ(read_file(g.game / file.target), original_content(file.name)) << file.name;
}

// A record of extra files that names a place outside the game folder (damaged,
// or written by something else) never makes the uninstall touch that place.
TEST(DoUninstall, ExtraFilesOutsideTheGameFolderAreNeverTouched) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    const fs::path outside = g.temp.path / "outside.txt";
    write_file(outside, "not the game's");
    const lumvale::InstalledFile seen = lumvale::digest_file("x", outside);
    const fs::path absolute = fs::absolute(outside);
    lumvale::write_extra_record(g.game, {{"../outside.txt", seen.size, seen.mtime, seen.sha256},
                                         {absolute.string(), seen.size, seen.mtime, seen.sha256}});

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});

    EXPECT_EQ(read_file(outside), "not the game's");
    expect_restored(g, Platform::Other);
}

// The folders the release's copy trees made where the game had none are
// recorded before they are made, and go at the uninstall when empty, the
// deepest first. A folder the game had stays, and so does one that holds a
// file of someone else's by then, or one reached through a link (the
// record names a path, and what it leads to now may be anything).
TEST(DoUninstall, FoldersTheExtraFilesMadeGoWhenEmpty) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    TempDir release;
    write_file(release.path / "copy/chapter4/fonts/bitmap/big.fnt", "big");
    fs::create_directories(release.path / "copy/chapter4/fonts/empty");
    write_file(release.path / "copy/chapter3/voices/ru.ogg", "ru");
    write_file(release.path / "copy/chapter1/music/ru.ogg", "ru");
    write_file(release.path / "copy/chapter1/linked/ru.txt", "ru");
    fs::create_directories(g.game / "chapter1_windows/music");  // the game's own, empty
    lumvale::install_extra_files(release.path, g.game, Platform::Other);
    std::vector<std::string> folders = lumvale::read_extra_folders(g.game);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders,
              (std::vector<std::string>{"chapter1_windows/linked", "chapter3_windows/voices", "chapter4_windows/fonts",
                                        "chapter4_windows/fonts/bitmap", "chapter4_windows/fonts/empty"}));
    // Someone else's file in one; another replaced by a link to an empty folder elsewhere.
    write_file(g.game / "chapter3_windows/voices/en.ogg", "the game's");
    fs::remove_all(g.game / "chapter1_windows/linked");
    fs::create_directories(g.temp.path / "elsewhere/linked");
    fs::create_directory_symlink(g.temp.path / "elsewhere/linked", g.game / "chapter1_windows/linked");

    EXPECT_EQ(do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()}),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(g.game / "chapter4_windows/fonts"));
    EXPECT_TRUE(fs::is_directory(g.game / "chapter4_windows"));
    EXPECT_TRUE(fs::is_directory(g.game / "chapter1_windows/music"));
    EXPECT_FALSE(fs::exists(g.game / "chapter1_windows/music/ru.ogg"));
    EXPECT_EQ(read_file(g.game / "chapter3_windows/voices/en.ogg"), "the game's");
    EXPECT_FALSE(fs::exists(g.game / "chapter3_windows/voices/ru.ogg"));
    EXPECT_TRUE(fs::is_directory(g.temp.path / "elsewhere/linked"));
}

// Another game folder of the player still has the translation: uninstalling
// this one leaves the keys the game reads naming that folder's version, and
// only the last uninstall sets them to "0".
TEST(DoUninstall, AnotherFolderKeepsItsVersionInTheSettings) {
    UpdatedGame g;
    const fs::path other = g.temp.path / "Other";
    fs::create_directories(other);
    record_installed_version(other, "1.1", Platform::Other);
    record_installed_version(g.game, "1.2", Platform::Other);
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
    EXPECT_EQ(read_ini_value(VERSION_KEY), "1.1") << g.settings();
    EXPECT_EQ(read_ini_value(LATEST_VERSION_KEY), "1.2") << g.settings();
    EXPECT_EQ(read_ini_value(REQUEST_PATCH_KEY), "0") << g.settings();
    EXPECT_EQ(folder_versions(), (std::vector<IniEntry>{{folder_digest(other), "1.1"}}));
    EXPECT_NE(g.settings().find("lv_game_volume = 7"), std::string::npos) << g.settings();

    do_uninstall(other, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
    EXPECT_TRUE(g.settings_reset()) << g.settings();
    EXPECT_TRUE(folder_versions().empty());
}

// An elevated twin restores and deletes nothing through a link in the game
// folder: an extra-files record naming files under a linked chapter folder
// renames no backup over the file outside and deletes nothing there (any
// other run, the user's own, follows the user's own link as before).
TEST(TwinRestore, ExtraFilesBehindALinkedFolderStayUntouched) {
    for (const bool twin : {true, false}) {
        SCOPED_TRACE(twin ? "the twin" : "the user's run");
        lumvale::test::TempDir dir;
        const fs::path game = dir / "game", outside = dir / "outside";
        lumvale::test::write_file(outside / "lang_en.json", "outside's own");
        lumvale::test::write_file(outside / "notes.txt", "outside's notes");
        fs::create_directories(game / "lumvale_update");
        fs::create_directory_symlink(outside, game / "chapter3_windows");
        ExtraRecord record;
        for (const char* relative : {"chapter3_windows/lang_en.json", "chapter3_windows/notes.txt"}) {
            const std::optional<FileStamp> stamp = file_stamp(game / relative);
            ASSERT_TRUE(stamp);
            record.push_back({relative, stamp->size, static_cast<long long>(stamp->mtime.time_since_epoch().count()),
                              file_sha256_hex(game / relative)});
        }
        write_extra_record(game, record);
        lumvale::test::write_file(extra_backup_path(game, "chapter3_windows/lang_en.json"), "a forged backup");

        change_without_links(twin);
        const ExtraRestore restored = restore_extra_files(game);
        change_without_links(false);
        if (twin) {
            EXPECT_EQ(restored.errors.size(), 2u);
            EXPECT_EQ(lumvale::test::read_file_or_empty(outside / "lang_en.json"), "outside's own");
            EXPECT_EQ(lumvale::test::read_file_or_empty(outside / "notes.txt"), "outside's notes");
        } else {
            EXPECT_TRUE(restored.errors.empty());
            EXPECT_EQ(lumvale::test::read_file_or_empty(outside / "lang_en.json"), "a forged backup");
            EXPECT_FALSE(fs::exists(outside / "notes.txt"));
        }
    }
}

// An elevated twin empties the agent folder it holds: a link put in the
// folder's place after it was looked at (while a restore that failed keeps
// the record) leads the removal nowhere, and what the link names keeps all
// of its files.
TEST(TwinUninstall, TheAgentFolderSwappedForALinkLeavesWhatTheLinkNames) {
    UpdatedGame g;
    Recorder recorder;
    ScopedCommandRunner scoped(recorder);
    const fs::path outside = g.temp.path / "outside";
    write_file(outside / "agent.log", "outside's log");
    write_file(outside / "bin" / "keep.txt", "outside's file");
    const fs::path folder = g.game / "lumvale_update";
    set_step_observer([&](std::string_view step) {
        if (step == "restore:ch1:staged") throw Error("held by the test");
        if (step != "uninstall:agent-folder") return;
        fs::rename(folder, g.game / "lumvale_update.moved");
        fs::create_directory_symlink(outside, folder);
    });
    change_without_links(true);
    const std::vector<std::string> errors =
        do_uninstall(g.game, AgentRemoval::Remove, Platform::Other, {recorder.pause()});
    change_without_links(false);
    set_step_observer(nullptr);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(lumvale::test::read_file_or_empty(outside / "agent.log"), "outside's log");
    EXPECT_EQ(lumvale::test::read_file_or_empty(outside / "bin" / "keep.txt"), "outside's file");
    EXPECT_TRUE(fs::is_symlink(folder));
    // The held folder itself was emptied but for the record it keeps.
    EXPECT_TRUE(fs::exists(g.game / "lumvale_update.moved" / TRANSLATED_RECORD_NAME));
    EXPECT_FALSE(fs::exists(g.game / "lumvale_update.moved" / "agent.log"));
}
