// The agent roles through the built program: off Windows --install-agent only
// logs and --remove-agent does nothing (both end with 1); the explicit
// settings file and agent home of an elevated twin are the ones used; a
// running agent does not hold the game folder as its working folder.
#include <gtest/gtest.h>

#include "agent/agent_files.h"
#include "agent_test_util.h"
#include "platform/process.h"
#include "support/child_process.h"

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

#ifdef LUMVALE_UPDATER_EXE
TEST(AgentCli, InstallAndRemoveOffWindows) {
    TempDir temp;
    fs::path game = temp.path / "DELTARUNE";
    write_file(game / "data.win", "selector");
    ScopedEnv ini("LUMVALE_INI_PATH", path_to_utf8(temp.path / "settings.ini"));
    ScopedEnv home("HOME", path_to_utf8(temp.path / "home"));

    const fs::path err = temp.path / "err.txt";
    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--install-agent", "--install-dir", game.string()}, {{}, {}, err}),
              1);
    // The reason on standard error too, and in the failure log.
    EXPECT_EQ(read_file(err), "lumvale-updater: ошибка: Автоустановка службы поддерживается только на Windows\n");
    EXPECT_NE(read_file(agent_dir(game) / "errors.log").find("--install-agent: Автоустановка службы"),
              std::string::npos);
    std::string log = read_file(agent_log_path(game));
    ASSERT_EQ(log.size(), 22 + std::string("Автоустановка службы поддерживается только на Windows\n").size()) << log;
    EXPECT_EQ(log.substr(22), "Автоустановка службы поддерживается только на Windows\n");
    // Nothing else: no state, no agent home.
    EXPECT_FALSE(fs::exists(agent_state_path(game)));
    EXPECT_FALSE(fs::exists(temp.path / "home"));

    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--remove-agent", "--install-dir", game.string()}, {{}, {}, err}),
              1);
    EXPECT_EQ(read_file(err), "lumvale-updater: ошибка: служба работает только на Windows: удалять нечего\n");
    EXPECT_EQ(read_file(agent_log_path(game)), log);
}

// The self-test the installer runs on the deployed copy, through the real
// runner: a copy in an agent home passes it; a copy that is not there fails.
TEST(AgentCli, DeployedCopyPassesItsSelfTest) {
    TempDir temp;
    const fs::path deployed = temp.path / "Lumvale" / "lumvale-agent";
    fs::create_directories(deployed.parent_path());
    fs::copy_file(LUMVALE_UPDATER_EXE, deployed);
    EXPECT_EQ(
        system_command_runner().run_bounded({deployed.string(), "--selftest"}, std::chrono::seconds(60)).exit_code, 0);
    EXPECT_THROW(system_command_runner().run_bounded({(temp.path / "missing" / "lumvale-agent").string(), "--selftest"},
                                                     std::chrono::seconds(60)),
                 std::exception);
}

// Another user's settings file and agent home are accepted only by the roles
// an elevated twin plays; any other role refuses the command line (exit 2)
// and touches nothing there.
TEST(AgentCli, ExplicitSettingsFileAndAgentHomeOnlyForTheElevatedRoles) {
    TempDir temp;
    ScopedEnv own_ini("LUMVALE_INI_PATH", path_to_utf8(temp.path / "admin.ini"));
    ScopedEnv own_home("HOME", path_to_utf8(temp.path / "admin"));
    const fs::path ini = temp.path / "player" / "lumvale_updater.ini";
    write_file(ini, "[LUMVALE]\nlv_request_patch = 1\n");
    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--consume-request", "--ini-path", ini.string()}), 2);
    EXPECT_EQ(read_file(ini), "[LUMVALE]\nlv_request_patch = 1\n");
    EXPECT_FALSE(fs::exists(temp.path / "admin.ini"));

    // A folder of documents named as the agent home of an agent whose game is gone.
    const fs::path documents = temp.path / "player" / "Documents";
    write_file(documents / "lumvale-agent", "agent");
    write_file(documents / "thesis.odt", "years of work");
    const fs::path game = temp.path / "Game";
    fs::create_directories(game);
    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--watch", "--install-dir", game.string(), "--interval", "1",
                                                    "--agent-home", documents.string()}),
              2);
    EXPECT_EQ(read_file(documents / "thesis.odt"), "years of work");
    EXPECT_EQ(read_file(documents / "lumvale-agent"), "agent");

    // The settings file only under its own name, and never through a link.
    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--recover", "--ini-path", (documents / "thesis.odt").string()}),
              2);
    const fs::path linked = temp.path / "linked" / "lumvale_updater.ini";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(ini, linked);
    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE,
                              {"--recover", "--install-dir", game.string(), "--ini-path", linked.string()}),
              1);
    EXPECT_EQ(read_file(ini), "[LUMVALE]\nlv_request_patch = 1\n");
    EXPECT_EQ(read_file(documents / "thesis.odt"), "years of work");
}

// The task starts the agent in the game folder; the agent moves away from it.
TEST(AgentCli, WatchLeavesTheGameFolder) {
    TempDir temp;
    ScopedEnv home("HOME", path_to_utf8(temp.path / "home"));
    const fs::path game = temp.path / "Game";
    write_file(game / "data.win", "GEN8");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(game.c_str()) != 0) ::_exit(126);
        ::execl(LUMVALE_UPDATER_EXE, "lumvale-updater", "--watch", "--install-dir", game.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Once it has logged its start it has settled.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && read_file(agent_log_path(game)).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(read_file(agent_log_path(game)).empty());
    EXPECT_EQ(cwd, fs::path("/")) << ec.message();
}
#endif
