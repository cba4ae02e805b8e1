// The settings file on Windows: found under LOCALAPPDATA, written with CR LF,
// a file the game wrote with CR LF rewritten without doubling them, "~"
// expanded to the profile folder, and a file the game holds open left whole.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::read_all;
using wintest::TempDir;
using wintest::write_text;

namespace {

// Every line break is CR LF, and there is no other CR or LF.
void expect_crlf_only(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // An LF at position 0 has nothing before it and fails; the index test also keeps i - 1 in
        // range.
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i << " in:\n" << text;
        }
        // A CR at the very end fails. In CR CR LF the first CR fails, which is how doubled breaks
        // are caught.
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i << " in:\n" << text;
        }
    }
}

class SettingsOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"LUMVALE_INI_PATH", "LOCALAPPDATA", "USERPROFILE"})
            saved_.emplace_back(name, get_env(name));
        set_env("LUMVALE_INI_PATH", std::nullopt);
        set_env("LOCALAPPDATA", path_to_utf8(dir_.path / path_from_utf8("Локальные")));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) set_env(name, value);
    }
    fs::path ini() const { return dir_.path / path_from_utf8("Локальные") / "DELTARUNE" / "lumvale_updater.ini"; }

    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(SettingsOnWindows, WrittenUnderLocalAppDataWithCrLf) {
    EXPECT_EQ(updater_ini_path(), ini());
    write_ini_values({{"lv_version", "1.2.10"}, {"lv_latest_version", "1.3"}});
    // The folder DELTARUNE was made; the file is where Windows looks for it.
    std::wstring expected = dir_.path.wstring() +
                            L"\\\u041b\u043e\u043a\u0430\u043b\u044c\u043d\u044b\u0435\\DELTARUNE\\lumvale_updater.ini";
    // Asked of Windows directly with a wide path, so an encoding mistake shared by the path
    // helpers cannot hide.
    ASSERT_NE(::GetFileAttributesW(expected.c_str()), INVALID_FILE_ATTRIBUTES);
    std::string text = read_all(ini());
    expect_crlf_only(text);
    EXPECT_EQ(text.rfind("[LUMVALE]\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("lv_version = 1.2.10\r\n"), std::string::npos) << text;
    EXPECT_EQ(current_version(), "1.2.10");
    EXPECT_FALSE(fs::exists(ini().string() + ".tmp"));
}

TEST_F(SettingsOnWindows, GameFileWithCrLfIsRewrittenWithoutDoublingThem) {
    fs::create_directories(ini().parent_path());
    write_text(ini(),
               "[GAME]\r\nlanguage = ru\r\nvolume = 0.5\r\n\r\n[LUMVALE]\r\nlv_version = \"1.0\"\r\n"
               "lv_request_patch = 1\r\n");
    // The quotes around 1.0 in the file are not part of the value.
    EXPECT_EQ(current_version(), "1.0");
    // The first call returns true and sets the value to 0, so the second finds no request.
    EXPECT_TRUE(consume_patch_request());
    EXPECT_FALSE(consume_patch_request());
    std::string text = read_all(ini());
    expect_crlf_only(text);
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
    EXPECT_NE(text.find("language = ru\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("volume = 0.5\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lv_request_patch = 0\r\n"), std::string::npos) << text;
    EXPECT_EQ(current_version(), "1.0");
}

TEST_F(SettingsOnWindows, TildeIsTheProfileFolder) {
    fs::path profile = dir_.path / "profile";
    fs::create_directory(profile);
    set_env("USERPROFILE", path_to_utf8(profile));
    for (const char* value : {"~\\cfg\\mine.ini", "~/cfg/mine.ini"}) {
        set_env("LUMVALE_INI_PATH", value);
        // Normalizing brings both sides to the same separators, since the second value uses
        // forward slashes.
        EXPECT_EQ(fs::path(updater_ini_path()).lexically_normal(), (profile / "cfg" / "mine.ini").lexically_normal())
            << value;
    }
    set_env("LUMVALE_INI_PATH", "~\\cfg\\mine.ini");
    // The folder cfg does not exist yet; the write has to create it.
    write_ini_values({{"lv_latest_version", "2.0"}});
    expect_crlf_only(read_all(profile / "cfg" / "mine.ini"));
}

TEST_F(SettingsOnWindows, FileHeldOpenByTheGameStaysWhole) {
    fs::create_directories(ini().parent_path());
    write_text(ini(), "[LUMVALE]\r\nlv_version = 1.0\r\n");
    // The game reading the file without sharing deletion: the replace must fail cleanly.
    HANDLE game = ::CreateFileW(ini().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    EXPECT_THROW(write_ini_values({{"lv_version", "2.0"}}), Error);
    ::CloseHandle(game);
    // The old content is there byte for byte and no temporary file remains, so a failed write
    // leaves no trace.
    EXPECT_EQ(read_all(ini()), "[LUMVALE]\r\nlv_version = 1.0\r\n");
    EXPECT_FALSE(fs::exists(ini().string() + ".tmp"));
    // With the handle closed the same write goes through, so the failure above came from the open
    // file.
    write_ini_values({{"lv_version", "2.0"}});
    EXPECT_EQ(current_version(), "2.0");
}

// The twin reads the settings file only relative to its folder, opened after
// a walk that meets no link (a junction in place of <LOCALAPPDATA>\DELTARUNE;
// under Wine 8 a Unix link made by the cross build), and writes nothing there.
TEST_F(SettingsOnWindows, TwinNeverReadsThroughALinkedFolderAndWritesNothing) {
    fs::path link = dir_.path / "Local" / "DELTARUNE", real = dir_.path / "Admin";
    fs::create_directories(real);
    fs::create_directories(link.parent_path());
    if (!wintest::make_junction(link, real)) {
        link = running_executable().parent_path() / "link" / "folder_link" / "data";
        real = running_executable().parent_path() / "link" / "folder_target" / "data";
        if (::GetFileAttributesW((link / "marker").c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    const fs::path real_ini = real / "lumvale_updater.ini";
    const std::string text = "[LUMVALE]\r\nlv_version = 7\r\n";
    write_text(real_ini, text);
    set_env("LUMVALE_INI_PATH", path_to_utf8(link / "lumvale_updater.ini"));
    EXPECT_EQ(current_version(), "7");  // any other run follows the link
    refuse_linked_settings_file(true);
    hold_settings_writes(true);
    EXPECT_EQ(current_version(), "0");
    write_ini_values({{"lv_version", "0"}, {"lv_latest_version", "0"}});
    EXPECT_EQ(read_all(real_ini), text);
    EXPECT_FALSE(fs::exists(real / "lumvale_updater.ini.tmp"));
    // The real folder itself is read as ever.
    set_env("LUMVALE_INI_PATH", path_to_utf8(real_ini));
    EXPECT_EQ(current_version(), "0");  // the held write on top
    hold_settings_writes(false);
    EXPECT_EQ(current_version(), "7");
    refuse_linked_settings_file(false);
    fs::remove(real_ini);
}
