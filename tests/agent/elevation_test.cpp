// Elevated twins: the recovery asks for rights only on Windows, without
// them, and only when the game folder refuses writing; the twin's command line
// names this user's settings file and agent home.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "agent/elevation.h"
#include "agent/takeover.h"
#include "agent_test_util.h"
#include "support/command_recorder.h"

namespace fs = std::filesystem;
using namespace lumvale;
using namespace agent_test;

namespace {

// recovery_needs_elevation for each folder, as nobody when we are root (who
// may write anywhere): one bit per folder in the child's exit code.
int needs_elevation_bits(const std::vector<fs::path>& folders, Platform platform) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(255);
        int bits = 0;
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (recovery_needs_elevation(folders[i], platform)) bits |= 1 << i;
        ::_exit(bits);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string program_signature() {
    return std::string(reinterpret_cast<const char*>(PROGRAM_SIGNATURE), PROGRAM_SIGNATURE_SIZE);
}

}  // namespace

TEST(RecoveryElevation, OnlyWhereTheGameFolderRefusesWriting) {
    TempDir temp;
    const fs::path protected_game = temp.path / "Program Files" / "DELTARUNE";
    const fs::path own_game = temp.path / "Games" / "DELTARUNE";
    fs::create_directories(protected_game);
    fs::create_directories(own_game);
    fs::permissions(temp.path, fs::perms(0755));
    fs::permissions(temp.path / "Program Files", fs::perms(0755));
    fs::permissions(protected_game, fs::perms(0555));
    fs::permissions(temp.path / "Games", fs::perms(0777));
    fs::permissions(own_game, fs::perms(0777));
    const std::vector<fs::path> folders = {protected_game, own_game, temp.path / "missing"};
    EXPECT_EQ(needs_elevation_bits(folders, Platform::Windows), 0b001);
    // Elsewhere there is no consent prompt to ask.
    EXPECT_EQ(needs_elevation_bits(folders, Platform::Mac), 0);
    EXPECT_EQ(needs_elevation_bits(folders, Platform::Other), 0);
}

TEST(RecoveryElevation, TheTwinIsToldThisUsersSettingsFileAndAgentHome) {
    TempDir temp;
    ScopedEnv ini("LUMVALE_INI_PATH", (temp.path / "Local" / "DELTARUNE" / "lumvale_updater.ini").string());
    ScopedEnv local("LOCALAPPDATA", (temp.path / "Local").string());
    const fs::path game = temp.path / "Program Files (x86)" / "DELTARUNE";
    // The twin starts from the program in the game folder, never from the
    // agent home (or wherever the running copy lies).
    const fs::path program = game / "update.exe";
    write_file(program, "MZ the program " + program_signature());
    write_file(temp.path / "Local" / "Lumvale" / "lumvale-agent.exe", "MZ the agent " + program_signature());
    test::CommandRecorder recorder;
    ScopedCommandRunner scoped(recorder);

    for (ElevatedStart answer : {ElevatedStart::Started, ElevatedStart::Refused, ElevatedStart::Failed}) {
        recorder.elevation = answer;
        EXPECT_EQ(restart_elevated("--recover", game, Platform::Windows), answer);
    }
    const std::string parameters = "--recover --install-dir \"" + game.string() + "\" --ini-path \"" +
                                   (temp.path / "Local" / "DELTARUNE" / "lumvale_updater.ini").string() +
                                   "\" --agent-home \"" + (temp.path / "Local" / "Lumvale").string() + "\"";
    const std::vector<std::string> expected = {"runas", program.string(), parameters, game.string()};
    EXPECT_EQ(recorder.events, std::vector<std::vector<std::string>>(3, expected));

    // Waited for, the twin's exit code comes back (10: start the game).
    recorder.events.clear();
    recorder.elevation = ElevatedStart::Started;
    recorder.elevated_exit = 10;
    const ElevatedRun run = run_elevated_twin("--recover", game, Platform::Windows);
    EXPECT_EQ(run.start, ElevatedStart::Started);
    EXPECT_EQ(run.exit_code, std::optional<int>(10));
    EXPECT_EQ(recorder.events,
              (std::vector<std::vector<std::string>>{{"runas-wait", program.string(), parameters, game.string()}}));
    // The settings path as the game knows it (relative, or with a trailing
    // backslash) arrives absolute and intact.
    ScopedEnv relative("LUMVALE_INI_PATH", "settings.ini");
    EXPECT_NE(elevated_parameters("--uninstall", "D:\\", Platform::Windows)
                  .find(" --ini-path \"" + (fs::current_path() / "settings.ini").string() + "\""),
              std::string::npos);
    EXPECT_EQ(elevated_parameters("--uninstall", "D:\\", Platform::Windows).rfind("--uninstall --install-dir \"D:\\\\\"", 0),
              0u);
}

// Without a build of the program in the game folder no twin starts at all:
// elevating a copy from a folder the user can write would run whatever the
// user's programs put there.
TEST(RecoveryElevation, NoTwinWithoutTheProgramInTheGameFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& game, const fs::path& elsewhere)> arrange;
    };
    const Case cases[] = {
        {"no update.exe", [](const fs::path&, const fs::path&) {}},
        {"update.exe is not the program",
         [](const fs::path& game, const fs::path&) { write_file(game / "update.exe", "MZ the game's own updater"); }},
        {"update.exe is a link to the program elsewhere",
         [](const fs::path& game, const fs::path& elsewhere) {
             write_file(elsewhere / "lumvale-agent.exe", "MZ the agent " + program_signature());
             fs::create_symlink(elsewhere / "lumvale-agent.exe", game / "update.exe");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path game = temp.path / "DELTARUNE";
        fs::create_directories(game);
        c.arrange(game, temp.path / "Local" / "Lumvale");
        test::CommandRecorder recorder;
        ScopedCommandRunner scoped(recorder);
        EXPECT_EQ(elevation_source(game), fs::path());
        EXPECT_EQ(restart_elevated("--uninstall", game, Platform::Windows), ElevatedStart::Failed);
        EXPECT_EQ(run_elevated_twin("--recover", game, Platform::Windows).start, ElevatedStart::Failed);
        EXPECT_TRUE(recorder.events.empty());
    }
}
