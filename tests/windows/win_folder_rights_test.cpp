// Owner and access list of a folder as the system keeps them: the rights a
// twin demands of its game folder, and those of a private download folder.
// Wine enforces none of them, but keeps what is set and answers it; where
// it keeps nothing, the cases that need it are skipped with a note.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "platform/folder_rights.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::TempDir;

namespace {

// Gives `folder` the owner and the protected access list written in SDDL.
bool set_rights(const fs::path& folder, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    const DWORD result = ::SetNamedSecurityInfoW(
        const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr);
    ::LocalFree(descriptor);
    return result == ERROR_SUCCESS;
}

// Whether the system answers the owner that was set (Wine keeps rights only
// where the file system holds extended attributes).
bool owner_kept(const fs::path& folder, const wchar_t* sid_text) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    PSID expected = nullptr;
    const bool same = ::ConvertStringSidToSidW(sid_text, &expected) && ::EqualSid(owner, expected);
    if (expected) ::LocalFree(expected);
    ::LocalFree(descriptor);
    return same;
}

}  // namespace

// A link or junction in the folder's place, and no folder at all, are never
// judged by what they lead to.
TEST(FolderRights, NoFolderNoLinkIsJudged) {
    TempDir dir;
    EXPECT_EQ(folder_trust(dir.path / "missing"), FolderTrust::Unknown);
    fs::path link = dir.path / "junction";
    fs::create_directories(dir.path / "real");
    if (!wintest::make_junction(link, dir.path / "real")) {
        link = running_executable().parent_path() / "link" / "folder_link";
        if (!(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
            ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    EXPECT_EQ(folder_trust(link), FolderTrust::Unknown);
    EXPECT_FALSE(claim_private_folder(link));
    const fs::path file = dir.path / "file";
    wintest::write_text(file, "not a folder");
    EXPECT_EQ(folder_trust(file), FolderTrust::Unknown);
    EXPECT_FALSE(claim_private_folder(file));
}

// The owner and every allowing entry decide: only the system's own accounts
// may own or change a twin's folder; this user's private folder may be
// changed by nobody else.
TEST(FolderRights, OwnerAndAccessList) {
    TempDir dir;
    // A new folder in this user's temporary folder is this user's.
    const fs::path mine = dir.path / "lumvale_download";
    EXPECT_TRUE(claim_private_folder(mine));
    EXPECT_TRUE(fs::is_directory(mine));
    EXPECT_TRUE(claim_private_folder(mine));  // an existing one as well
    EXPECT_EQ(folder_trust(mine), FolderTrust::OthersMayChange);

    struct Case {
        const char* name;
        const wchar_t* sddl;
        FolderTrust trust;
    };
    // SY SYSTEM, BA Administrators, BU Users, WD Everyone; FA full, FR read,
    // FW write; OICIIO entries apply only to what is created inside.
    const Case cases[] = {
        {"Program Files", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
         FolderTrust::AdministratorsOnly},
        {"owned by SYSTEM", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)", FolderTrust::AdministratorsOnly},
        {"Users may write", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)", FolderTrust::OthersMayChange},
        {"Everyone may change the rights", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;WD)", FolderTrust::OthersMayChange},
        {"Users may delete what is inside", L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;BU)", FolderTrust::OthersMayChange},
        {"owned by Users", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)", FolderTrust::OthersMayChange},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path / ("game" + std::to_string(round++));
        fs::create_directories(folder);
        const std::wstring owner(c.sddl + 2, std::wstring(c.sddl).find(L"D:") - 2);
        if (!set_rights(folder, c.sddl) || !owner_kept(folder, owner.c_str())) {
            std::printf("note: this system keeps no owner or access list set on a folder here\n");
            GTEST_SKIP() << "the system keeps no rights set on a folder here";
        }
        EXPECT_EQ(folder_trust(folder), c.trust);
        EXPECT_FALSE(claim_private_folder(folder));  // never this user's
    }
}

// The twin's renames and deletes on Windows: relative to held folders, one
// step over a file there, and never through a junction (under Wine 8 a Unix
// link made by the cross build) on the way.
TEST(FolderRights, TwinRenamesAndDeletesThroughHeldFoldersOnly) {
    TempDir dir;
    fs::create_directories(dir.path / "game" / "extra_backups");
    fs::create_directories(dir.path / "game" / "chapter3");
    wintest::write_text(dir.path / "game" / "extra_backups" / "lang.json", "the game's file");
    wintest::write_text(dir.path / "game" / "chapter3" / "lang.json", "the translation's");
    rename_no_follow(dir.path / "game" / "extra_backups" / "lang.json", dir.path / "game" / "chapter3" / "lang.json");
    EXPECT_EQ(wintest::read_all(dir.path / "game" / "chapter3" / "lang.json"), "the game's file");
    EXPECT_FALSE(fs::exists(dir.path / "game" / "extra_backups" / "lang.json"));
    remove_no_follow(dir.path / "game" / "chapter3" / "lang.json");
    EXPECT_FALSE(fs::exists(dir.path / "game" / "chapter3" / "lang.json"));
    EXPECT_NO_THROW(remove_no_follow(dir.path / "game" / "chapter3" / "never.json"));

    fs::path link = dir.path / "game" / "linked", real = dir.path / "outside";
    fs::create_directories(real / "data");
    if (!wintest::make_junction(link, real)) {
        link = running_executable().parent_path() / "link" / "folder_link";
        real = running_executable().parent_path() / "link" / "folder_target";
        if (::GetFileAttributesW((link / "data" / "marker").c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    const std::string marker = wintest::read_all(real / "data" / "marker");
    wintest::write_text(dir.path / "game" / "backup", "a forged backup");
    EXPECT_THROW(rename_no_follow(dir.path / "game" / "backup", link / "data" / "marker"), LinkInPath);
    EXPECT_THROW(remove_no_follow(link / "data" / "marker"), LinkInPath);
    EXPECT_EQ(wintest::read_all(real / "data" / "marker"), marker);
}

// The twin's copies, new files and new folders on Windows: made and renamed
// relative to held folders, alike through a junction (under Wine 8 a Unix
// link made by the cross build) on the way never.
TEST(FolderRights, TwinCopiesAndWritesThroughHeldFoldersOnly) {
    TempDir dir;
    const fs::path game = dir.path / "game";
    fs::create_directories(game / "chapter4");
    fs::create_directories(dir.path / "staging");
    wintest::write_text(game / "chapter4" / "font.ttf", "the game's font");
    wintest::write_text(dir.path / "staging" / "font.ttf", "the translation's font");
    make_folders_no_follow(game / "extra_backups" / "chapter4");
    copy_no_follow(game / "chapter4" / "font.ttf", game / "extra_backups" / "chapter4" / "font.ttf", {}, true);
    std::string staged;
    CopyHooks hooks;
    hooks.before_rename = [&](const fs::path& temp) { staged = wintest::read_all(temp); };
    copy_no_follow(dir.path / "staging" / "font.ttf", game / "chapter4" / "font.ttf", hooks);
    write_file_no_follow(game / "record.txt", "one line\n");
    EXPECT_EQ(wintest::read_all(game / "extra_backups" / "chapter4" / "font.ttf"), "the game's font");
    EXPECT_EQ(wintest::read_all(game / "chapter4" / "font.ttf"), "the translation's font");
    EXPECT_EQ(staged, "the translation's font");
    EXPECT_EQ(wintest::read_all(game / "record.txt"), "one line\n");
    for (const fs::path& left : {game / "chapter4" / "font.ttf.lumvale-tmp", game / "record.txt.tmp"})
        EXPECT_FALSE(fs::exists(left)) << left.string();

    fs::path link = game / "linked", real = dir.path / "outside";
    fs::create_directories(real / "data");
    if (!wintest::make_junction(link, real)) {
        link = running_executable().parent_path() / "link" / "folder_link";
        real = running_executable().parent_path() / "link" / "folder_target";
        if (::GetFileAttributesW((link / "data" / "marker").c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no junction and no prepared link here";
    }
    const std::string marker = wintest::read_all(real / "data" / "marker");
    EXPECT_THROW(copy_no_follow(dir.path / "staging" / "font.ttf", link / "data" / "marker", {}), LinkInPath);
    EXPECT_THROW(copy_no_follow(link / "data" / "marker", game / "copied", {}, true), LinkInPath);
    EXPECT_THROW(write_file_no_follow(link / "data" / "marker", "forged"), LinkInPath);
    EXPECT_THROW(make_folders_no_follow(link / "data" / "new"), LinkInPath);
    // In the twin's mode the file operations by path go the same way.
    change_without_links(true);
    EXPECT_THROW(copy_file_atomically(dir.path / "staging" / "font.ttf", link / "data" / "marker"), LinkInPath);
    EXPECT_THROW(link_or_copy_atomically(dir.path / "staging" / "font.ttf", link / "data" / "marker"), LinkInPath);
    EXPECT_THROW(write_file_atomically(link / "data" / "marker", "forged"), LinkInPath);
    change_without_links(false);
    EXPECT_EQ(wintest::read_all(real / "data" / "marker"), marker);
    EXPECT_FALSE(fs::exists(real / "data" / "new"));
    EXPECT_FALSE(fs::exists(game / "copied"));
}
