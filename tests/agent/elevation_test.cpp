// Elevated twins: the recovery asks for rights only on Windows, without
// them, and only when the game folder refuses writing; the twin's command line
// names this user's settings file and agent home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "agent/elevation.h"
#include "agent/takeover.h"
#include "agent_test_util.h"
#include "platform/folder_rights.h"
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
    EXPECT_EQ(
        elevated_parameters("--uninstall", "D:\\", Platform::Windows).rfind("--uninstall --install-dir \"D:\\\\\"", 0),
        0u);
    // A recovery's twin is handed the archive on disk it is to install, each
    // argument quoted so that it comes back whole.
    EXPECT_EQ(recovery_role_option(std::nullopt), "--recover");
    EXPECT_EQ(recovery_role_option(OfflineArchive{path_from_utf8("D:\\Мой диск\\1.2\\"), "1.2"}),
              "--recover --offline-archive \"D:\\Мой диск\\1.2\\\\\" --offline-version \"1.2\"");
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

namespace {

// Answers what the table says for each folder; anything else is Unknown.
struct TrustTable : FolderTrustProbe {
    std::vector<std::pair<fs::path, FolderTrust>> rows;
    FolderTrust trust(const fs::path& folder) override {
        for (const auto& [path, trust] : rows)
            if (path == folder) return trust;
        return FolderTrust::Unknown;
    }
};

}  // namespace

// A twin works only in a game folder, and its agent folder, that nobody but
// the system's own accounts owns or may change (the probe stands in for
// the system's rights, which no emulator enforces).
TEST(TwinFolder, OnlyFoldersClosedToEveryoneButAdministrators) {
    TempDir temp;
    const fs::path game = temp.path / "DELTARUNE";
    const fs::path agent = game / "lumvale_update";
    const fs::path chapter = game / "chapter3_windows";  // holds a data file the twin patches
    struct Case {
        const char* name;
        FolderTrust game_trust;
        std::optional<FolderTrust> agent_trust;  // nullopt: no agent folder
        bool works;
        std::optional<FolderTrust> chapter_trust = std::nullopt;  // nullopt: no chapter folder
    };
    const FolderTrust closed = FolderTrust::AdministratorsOnly, open = FolderTrust::OthersMayChange,
                      unknown = FolderTrust::Unknown;
    const Case cases[] = {
        {"both closed", closed, closed, true},
        {"closed, no agent folder yet", closed, std::nullopt, true},
        {"the game folder open to others", open, closed, false},
        {"the agent folder open to others", closed, open, false},
        {"the game folder's rights unknown (a link, say)", unknown, closed, false},
        {"the agent folder's rights unknown", closed, unknown, false},
        {"a chapter folder closed as well", closed, closed, true, closed},
        {"a chapter folder open to others", closed, closed, false, open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        fs::create_directories(game);
        TrustTable table;
        table.rows.emplace_back(game, c.game_trust);
        if (c.agent_trust) {
            fs::create_directories(agent);
            table.rows.emplace_back(agent, *c.agent_trust);
        }
        if (c.chapter_trust) {
            fs::create_directories(chapter);
            table.rows.emplace_back(chapter, *c.chapter_trust);
        }
        ScopedFolderTrustProbe probe(table);
        EXPECT_EQ(twin_may_work_in(game), c.works);
    }
}

// The system's own answer here: root's folders that only root may change,
// nothing else (tests run as root; a folder is given to uid 65534 for
// another account).
TEST(TwinFolder, SystemRightsOfAFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose folders are the system's own here";
    TempDir temp;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        FolderTrust expected;
    };
    const Case cases[] = {
        {"root's, 0755",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms(0755));
         },
         FolderTrust::AdministratorsOnly},
        {"root's, writable by all",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms(0777));
         },
         FolderTrust::OthersMayChange},
        {"root's, writable by another group",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms(0775));
             (void)!::chown(f.c_str(), 0, 65534);
         },
         FolderTrust::OthersMayChange},
        {"another account's, 0755",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms(0755));
             (void)!::chown(f.c_str(), 65534, 65534);
         },
         FolderTrust::OthersMayChange},
        {"a link to root's folder",
         [&](const fs::path& f) {
             fs::create_directories(temp.path / "real");
             fs::permissions(temp.path / "real", fs::perms(0755));
             fs::create_symlink(temp.path / "real", f);
         },
         FolderTrust::Unknown},
        {"missing", [](const fs::path&) {}, FolderTrust::Unknown},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp.path / ("folder" + std::to_string(round++));
        c.arrange(folder);
        EXPECT_EQ(folder_trust(folder), c.expected);
        EXPECT_EQ(trusted_folder_check(folder), c.expected);
    }
}

// What a twin hands back reaches the user's settings file, and only what a
// twin may write there: the version keys, one short line each. A cut-off
// line, another key and anything that is no regular file are left out.
TEST(TwinSettings, HandedBackAndTakenBack) {
    TempDir temp;
    const fs::path ini = temp.path / "Local" / "DELTARUNE" / "lumvale_updater.ini";
    ScopedEnv ini_env("LUMVALE_INI_PATH", ini.string());
    const fs::path game = temp.path / "DELTARUNE";
    const fs::path handed = game / "lumvale_update" / TWIN_SETTINGS_NAME;
    fs::create_directories(game / "lumvale_update");
    write_file(ini, "[LUMVALE]\nlv_version = 1.0\nlv_disable_update_checks = 1\n");

    hand_back_settings(game, {{"lv_version", "1.2"},
                              {"lv_latest_version", "1.3"},
                              {"lv_disable_update_checks", "0"},
                              {"lv_latest_version\nx", "1"},
                              {"lv_request_patch", "1\r\n[EVIL]"}});
    EXPECT_EQ(read_file(handed), "lv_version=1.2\nlv_latest_version=1.3\n");
    EXPECT_TRUE(take_back_settings(game));
    EXPECT_EQ(read_file(ini), "[LUMVALE]\nlv_version = 1.2\nlv_disable_update_checks = 1\nlv_latest_version = 1.3\n\n");

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"cleared by the next twin", [&] { hand_back_settings(game, {}); }},
        {"only foreign keys and a cut-off line",
         [&] { write_file(handed, "lv_disable_update_checks=0\n[x]\nlv_version=9.9"); }},
        {"a FIFO",
         [&] {
             fs::remove(handed);
             ASSERT_EQ(::mkfifo(handed.c_str(), 0600), 0);
         }},
        {"a link",
         [&] {
             fs::remove(handed);
             write_file(temp.path / "elsewhere.txt", "lv_version=6.6\n");
             fs::create_symlink(temp.path / "elsewhere.txt", handed);
         }},
        {"none", [&] { fs::remove(handed); }},
    };
    const std::string after = read_file(ini);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_FALSE(take_back_settings(game));
        EXPECT_EQ(read_file(ini), after);
    }
}
