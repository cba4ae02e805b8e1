// The agent home's removal on a Windows file system: the home is held while
// the program's files go, so the player's account cannot rename it (and put
// a junction in its place) between the listing and the deletes.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "agent/install.h"
#include "patching/step_hook.h"
#include "platform/platform.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::read_all;
using wintest::TempDir;
using wintest::write_text;

namespace {

// LOCALAPPDATA for one scope.
struct ScopedLocalAppData {
    std::optional<std::string> previous = get_env("LOCALAPPDATA");
    explicit ScopedLocalAppData(const fs::path& folder) { set_env("LOCALAPPDATA", path_to_utf8(folder)); }
    ~ScopedLocalAppData() { set_env("LOCALAPPDATA", previous); }
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;
};

struct Unobserve {
    ~Unobserve() { set_step_observer(nullptr); }
};

}  // namespace

// Between the listing and the deletes the home is renamed away (as the
// player's account would, to put a junction in its place): refused while
// it is held. The program's files go, with and without administrator
// rights; the folder goes when that empties it, and the player's own file
// keeps it otherwise.
TEST(AgentHomeOnWindows, HeldHomeIsNotRenamedBetweenListingAndDeleting) {
    struct Case {
        const char* name;
        bool admin;
        bool user_file;
    };
    const Case cases[] = {
        {"with administrator rights", true, false},
        {"with administrator rights, a file of the player's in it", true, true},
        {"without administrator rights", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedLocalAppData local(dir.path / "Local");
        const fs::path home = dir.path / "Local" / "Lumvale";
        const fs::path moved = dir.path / "Local" / "Lumvale.moved";
        fs::create_directories(home);
        write_text(home / "lumvale-agent.exe", "agent");
        write_text(home / "lumvale-agent.exe.4f2a.lumvale-tmp", "a copy cut short");
        ASSERT_TRUE(::SetFileAttributesW((home / "lumvale-agent.exe").c_str(), FILE_ATTRIBUTE_READONLY));
        if (c.user_file) write_text(home / "notes.txt", "the player's");

        int listed = 0;
        bool renamed = true;
        DWORD rename_error = 0;
        Unobserve unobserve;
        set_step_observer([&](std::string_view step) {
            if (step != "agent-home:listed") return;
            ++listed;
            renamed = ::MoveFileExW(home.c_str(), moved.c_str(), 0) != FALSE;
            rename_error = ::GetLastError();
        });

        EXPECT_TRUE(remove_agent_home_files(Platform::Windows, c.admin));

        EXPECT_EQ(listed, 1);
        EXPECT_FALSE(renamed);
        EXPECT_TRUE(rename_error == ERROR_SHARING_VIOLATION || rename_error == ERROR_ACCESS_DENIED) << rename_error;
        EXPECT_EQ(::GetFileAttributesW(moved.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(::GetFileAttributesW((home / "lumvale-agent.exe").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(::GetFileAttributesW((home / "lumvale-agent.exe.4f2a.lumvale-tmp").c_str()), INVALID_FILE_ATTRIBUTES);
        if (c.user_file) {
            EXPECT_EQ(read_all(home / "notes.txt"), "the player's");
        } else {
            EXPECT_EQ(::GetFileAttributesW(home.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

// A home that is a junction is refused: what it names keeps its files
// (skipped where the system makes no junction, as Wine 8).
TEST(AgentHomeOnWindows, JunctionInTheHomesPlaceIsRefused) {
    TempDir dir;
    ScopedLocalAppData local(dir.path / "Local");
    const fs::path elsewhere = dir.path / "Elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir.path / "Local");
    write_text(elsewhere / "lumvale-agent.exe", "not ours to delete");
    if (!wintest::make_junction(dir.path / "Local" / "Lumvale", elsewhere))
        GTEST_SKIP() << "this system makes no junction (Wine 8 answers ERROR_NOT_SUPPORTED)";
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "with administrator rights" : "without");
        EXPECT_FALSE(remove_agent_home_files(Platform::Windows, admin));
        EXPECT_EQ(read_all(elsewhere / "lumvale-agent.exe"), "not ours to delete");
        EXPECT_NE(::GetFileAttributesW((dir.path / "Local" / "Lumvale").c_str()), INVALID_FILE_ATTRIBUTES);
    }
}
