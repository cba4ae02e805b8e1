// --install-agent and --remove-agent through the built program: off Windows
// the installer only logs, and both end with 1 without running a command.
#include <gtest/gtest.h>

#include "agent/agent_files.h"
#include "agent_test_util.h"
#include "support/child_process.h"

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

    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--install-agent", "--install-dir", game.string()}), 1);
    std::string log = read_file(agent_log_path(game));
    ASSERT_EQ(log.size(), 22 + std::string("Автоустановка службы поддерживается только на Windows\n").size()) << log;
    EXPECT_EQ(log.substr(22), "Автоустановка службы поддерживается только на Windows\n");
    // Nothing else: no state, no agent home.
    EXPECT_FALSE(fs::exists(agent_state_path(game)));
    EXPECT_FALSE(fs::exists(temp.path / "home"));

    EXPECT_EQ(test::run_child(LUMVALE_UPDATER_EXE, {"--remove-agent", "--install-dir", game.string()}), 1);
    EXPECT_EQ(read_file(agent_log_path(game)), log);
}
#endif
