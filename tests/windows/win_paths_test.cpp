// Absolute and resolved paths of the Win32 layer: network paths stay network
// paths, and a game folder behind a junction (or, under Wine, a Unix link) or
// on a share resolves to the folder itself. GCC's std::filesystem under MinGW
// gets both wrong, which is why the program goes through the platform layer.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::make_junction;
using wintest::read_all;
using wintest::TempDir;
using wintest::write_text;

namespace {

std::wstring current_dir() {
    std::wstring buffer(::GetCurrentDirectoryW(0, nullptr), L'\0');
    buffer.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
    return buffer;
}

// A share reachable as \\server\share whose files live in a local folder:
// under Wine a folder in the prefix's dosdevices\unc (Wine's own mapping of
// network paths); on Windows the drive's administrative share, when this user
// may use it. Empty server when there is neither.
struct Share {
    std::wstring unc;       // \\server\share\<folder>
    fs::path local;         // the same folder by its local path
    fs::path remove_after;  // what the test made outside its temporary folder
    ~Share() {
        std::error_code ignored;
        if (!remove_after.empty()) fs::remove_all(remove_after, ignored);
    }
};

Share share_for(const fs::path& local_dir, const std::wstring& name) {
    if (auto prefix = get_env("WINEPREFIX"); prefix && !prefix->empty()) {
        const std::wstring server = L"lumvale-" + std::to_wstring(::GetCurrentProcessId());
        fs::path mapped =
            fs::path(L"Z:" + path_from_utf8(*prefix).wstring()) / L"dosdevices" / L"unc" / server / L"games" / name;
        std::error_code error;
        fs::create_directories(mapped, error);
        if (error) return {};
        return {L"\\\\" + server + L"\\games\\" + name, mapped, mapped.parent_path().parent_path()};
    }
    const std::wstring local = local_dir.wstring();
    if (local.size() < 3 || local[1] != L':') return {};
    std::wstring unc = L"\\\\localhost\\" + local.substr(0, 1) + L"$" + local.substr(2) + L"\\" + name;
    fs::path folder = local_dir / name;
    std::error_code error;
    fs::create_directories(folder, error);
    if (::GetFileAttributesW(unc.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return {unc, folder, {}};
}

}  // namespace

TEST(Paths, AbsolutePathKeepsNetworkPathsAndNormalises) {
    const std::wstring here = current_dir();
    struct Case {
        std::wstring given, expected;
    };
    const Case cases[] = {
        {L"\\\\server\\share\\game", L"\\\\server\\share\\game"},
        {L"\\\\server\\share\\game\\..\\other", L"\\\\server\\share\\other"},
        {L"//server/share/game", L"\\\\server\\share\\game"},
        {L"C:\\Games\\.\\DELTARUNE\\..\\DELTARUNE", L"C:\\Games\\DELTARUNE"},
        {L"C:/Games/DELTARUNE", L"C:\\Games\\DELTARUNE"},
        {L"game", here + (here.back() == L'\\' ? L"" : L"\\") + L"game"},
        {L"\\\\?\\C:\\Games\\DELTARUNE", L"C:\\Games\\DELTARUNE"},
    };
    for (const Case& c : cases) EXPECT_EQ(absolute_path(c.given).wstring(), c.expected) << fs::path(c.given);
    EXPECT_TRUE(absolute_path(fs::path()).empty());
}

TEST(Paths, ResolvePathAppendsWhatDoesNotExistYet) {
    TempDir dir;
    fs::create_directories(dir.path / "game");
    std::error_code error;
    const fs::path base = resolve_path(dir.path, error);
    ASSERT_FALSE(error);
    struct Case {
        fs::path given, expected;
    };
    const Case cases[] = {
        {dir.path / "game", base / "game"},
        {dir.path / "game" / "new" / "deeper", base / "game" / "new" / "deeper"},
        {dir.path / "game" / ".." / "game" / "x", base / "game" / "x"},
        {fs::path(dir.path.wstring() + L"\\game\\\\x"), base / "game" / "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_path(c.given, error), c.expected) << c.given;
        EXPECT_FALSE(error);
    }
    // Nothing of it exists: the absolute path as written.
    EXPECT_EQ(resolve_path(L"Q:\\no\\such\\drive", error), fs::path(L"Q:\\no\\such\\drive"));
    EXPECT_FALSE(error);
}

TEST(Paths, GameFolderBehindJunctionResolvesToTheFolder) {
    TempDir dir;
    const fs::path target = dir.path / "real-game";
    fs::create_directories(target / "data");
    write_text(target / "data" / "marker", "the real folder");
    fs::path link = dir.path / "junction";
    fs::path real = target;
    if (!make_junction(link, target)) {
        // Wine 8 has no junctions; a Unix link made by the cross build stands in
        // (Wine reports its target as the final path, as Windows does for a junction).
        link = running_executable().parent_path() / "link" / "folder_link";
        real = running_executable().parent_path() / "link" / "folder_target";
        if (::GetFileAttributesW((link / "data").c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    std::error_code error;
    const fs::path resolved = resolve_path(link / "data" / "backup" / "file", error);
    ASSERT_FALSE(error);
    EXPECT_EQ(resolved, resolve_path(real, error) / "data" / "backup" / "file");
    EXPECT_EQ(read_all(resolved.parent_path().parent_path() / "marker"), "the real folder");
    // The folder resolves the same whether named through the link or not.
    EXPECT_EQ(resolve_path(link, error), resolve_path(real, error));
}

TEST(Paths, GameFolderOnShareResolvesToTheShareFolder) {
    TempDir dir;
    const Share share = share_for(dir.path, L"DELTARUNE");
    if (share.unc.empty()) GTEST_SKIP() << "no network share reachable here";
    write_text(share.local / "marker", "on the share");

    std::error_code error;
    const fs::path resolved = resolve_path(share.unc + L"\\translation\\new", error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(resolved.wstring().ends_with(L"\\DELTARUNE\\translation\\new")) << resolved;
    // The resolved folder is the share's folder, not a folder of the current drive.
    EXPECT_EQ(read_all(resolved.parent_path().parent_path() / "marker"), "on the share");
    EXPECT_FALSE(resolved.wstring().starts_with(current_dir().substr(0, 2) + L"\\lumvale-")) << resolved;
}
