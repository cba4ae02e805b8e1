// Host facts and shell services of the Win32 layer: the running executable,
// the environment, the home folder, elevation, restart-time deletion.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "platform/tempfile.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::TempDir;

TEST(Host, PlatformAndLineSeparator) {
    EXPECT_EQ(host_platform(), Platform::Windows);
    EXPECT_STREQ(line_separator(), "\r\n");
    // The separator follows the platform passed in, not the host: asked for Mac, this Windows
    // program still gets a bare "\n".
    EXPECT_STREQ(line_separator(Platform::Mac), "\n");
}

TEST(Host, RunningExecutableIsTheModuleFile) {
    fs::path exe = running_executable();
    EXPECT_TRUE(exe.is_absolute());
    // Tied to the name the build gives this test program; renaming that target breaks the check.
    EXPECT_EQ(exe.filename(), "windows_win_host_test.exe");
    // rfind with position 0 can match at the very start alone, so npos means the path does not
    // begin with the prefix.
    EXPECT_EQ(exe.native().rfind(L"\\\\?\\", 0), std::wstring::npos) << "no long-path prefix";
    wchar_t module[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_GT(length, 0u);
    // equivalent compares the files themselves, not the spelling, so a difference in letter case
    // between the two paths does no harm.
    EXPECT_TRUE(fs::equivalent(exe, fs::path(std::wstring(module, length))));
}

TEST(Host, RunningExecutableThroughASymbolicLinkIsTheTarget) {
    // The cross build links link/win_child_link.exe to the helper on the Unix
    // side (Wine 8 only pretends to create links); elsewhere we make one.
    TempDir dir;
    fs::path link = running_executable().parent_path() / "link" / "win_child_link.exe";
    if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        link = dir.path / "linked-child.exe";
        ::CreateSymbolicLinkW(link.c_str(), wintest::child_program().c_str(),
                              0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */);
        // Whether the name now exists decides, not the result of the creation call, since a system
        // may report a link it never made.
        if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no symbolic link could be made here";
    }
    // The child reports its own path, started through the link.
    HANDLE read_end = nullptr, write_end = nullptr;
    // The TRUE makes the pipe handles inheritable; together with the TRUE passed to CreateProcessW
    // it lets the child write to write_end as its standard output.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    // The link's path is quoted because it may hold spaces. CreateProcessW may write into its
    // command line, so it gets this string's own buffer and not a literal.
    std::wstring line = L"\"" + link.wstring() + L"\" exe";
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        ::CreateProcessW(link.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    ::CloseHandle(write_end);
    // Our copy of the write end had to be closed first: ReadFile reports the end of the pipe once
    // the last write handle is gone, and with ours open the loop would hang after the child's
    // exit. Reading before waiting also keeps the child from blocking on a full pipe.
    std::string output;
    char buffer[512];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    ::CloseHandle(read_end);
    EXPECT_EQ(output, path_to_utf8(wintest::child_program()) + "\n");
}

TEST(Host, EnvironmentIsUnicodeAndSharedWithTheSystemAndTheRuntime) {
    const std::string name = "LUMVALE_WIN_TEST_VAR";
    set_env(name, "C:\\Игры\\ini");
    EXPECT_EQ(get_env(name), "C:\\Игры\\ini");
    wchar_t buffer[64];
    // On success the length leaves out the terminating null, so it is the text's own length, here
    // 11 characters.
    DWORD length = ::GetEnvironmentVariableW(L"LUMVALE_WIN_TEST_VAR", buffer, 64);
    EXPECT_EQ(std::wstring(buffer, length), L"C:\\\u0418\u0433\u0440\u044b\\ini");
    // The C runtime keeps its own copy of the environment, which a bare SetEnvironmentVariableW
    // does not touch; set_env has to bring both up to date.
    const wchar_t* runtime = ::_wgetenv(L"LUMVALE_WIN_TEST_VAR");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(std::wstring(runtime), std::wstring(buffer, length));

    // Empty and unset are different answers. The runtime's own putenv functions take an empty
    // value as a removal, so this case is easily lost when set_env changes.
    set_env(name, "");
    EXPECT_EQ(get_env(name), std::optional<std::string>(""));
    set_env(name, std::nullopt);
    EXPECT_EQ(get_env(name), std::nullopt);
    EXPECT_EQ(::_wgetenv(L"LUMVALE_WIN_TEST_VAR"), nullptr);
    // Far longer than a typical fixed buffer: get_env must return all 5000 characters, not a cut
    // value or none.
    std::string long_value(5000, 'v');
    set_env(name, long_value);
    EXPECT_EQ(get_env(name), long_value);
    set_env(name, std::nullopt);
}

TEST(Host, HomeFolders) {
    auto profile = get_env("USERPROFILE");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(home_dir(), path_from_utf8(*profile));
    auto user = get_env("USERNAME");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user_home_dir(*user), home_dir());
    // An unknown user gives no folder at all, not a path put together from the name.
    EXPECT_EQ(user_home_dir("lumvale-no-such-user"), std::nullopt);
}

TEST(Shell, AdminAnswerMatchesTheToken) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two sub-authorities under the NT authority, 32 and 544, make S-1-5-32-544, the built-in
    // Administrators group.
    ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                           0, &admins));
    BOOL member = FALSE;
    // The null token stands for the caller's own. A group counts only while enabled in it, so an
    // administrator running without elevation is answered FALSE, and is_user_admin must agree.
    ASSERT_TRUE(::CheckTokenMembership(nullptr, admins, &member));
    ::FreeSid(admins);
    EXPECT_EQ(is_user_admin(), member != FALSE);
}

TEST(Shell, AppUserModelIdIsSet) {
    set_app_user_model_id("Lumvale.TranslationUpdater");
    wchar_t* id = nullptr;
    HRESULT result = ::GetCurrentProcessExplicitAppUserModelID(&id);
    if (result == E_NOTIMPL) GTEST_SKIP() << "this system cannot read the id back (Wine 8)";
    ASSERT_TRUE(SUCCEEDED(result));
    EXPECT_EQ(std::wstring(id), L"Lumvale.TranslationUpdater");
    ::CoTaskMemFree(id);
}

TEST(Shell, DeletionAtRestartIsRegistered) {
    TempDir dir;
    fs::path file = dir.path / path_from_utf8("агент.exe");
    wintest::write_text(file, "x");
    if (is_user_admin()) {
        // With administrator rights only the entries of the one folder shown
        // closed to the user are queued: none by default, none deeper down.
        EXPECT_FALSE(delete_at_restart(file));
        // Allowing another folder does not open this one; the file's own parent must be the folder
        // allowed.
        allow_restart_deletes_in(dir.path / "elsewhere");
        EXPECT_FALSE(delete_at_restart(file));
        allow_restart_deletes_in(dir.path);
        fs::create_directories(dir.path / "sub");
        wintest::write_text(dir.path / "sub" / "deeper.exe", "x");
        EXPECT_FALSE(delete_at_restart(dir.path / "sub" / "deeper.exe"));
    }
    ASSERT_TRUE(delete_at_restart(file));
    // The allowed folder is state of the whole process; clearing it brings back the refusal for
    // whatever runs later.
    allow_restart_deletes_in({});
    // Windows keeps the request as "\??\<path>" followed by an empty target
    // in the Session Manager's PendingFileRenameOperations.
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                              KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Asked without a buffer first, the registry answers the size in bytes, hence the division by
    // sizeof(wchar_t) below.
    ASSERT_EQ(::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    std::wstring data(size / sizeof(wchar_t), L'\0');
    ASSERT_EQ(::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    std::wstring entry = L"\\??\\" + file.wstring();
    entry.push_back(L'\0');
    entry.push_back(L'\0');  // the empty new name
    // The value is one list for the whole system and may hold requests of other programs, so the
    // entry is searched for anywhere in it.
    EXPECT_NE(data.find(entry), std::wstring::npos);
    EXPECT_TRUE(fs::exists(file)) << "deleted only at the restart";
}

TEST(Shell, ElevatedStartPassesParametersAndFolder) {
    // Wine's shell has no consent prompt: "runas" starts the program as it is.
    TempDir dir;
    fs::path folder = dir.path / "game folder";
    fs::create_directory(folder);
    // The child gets a relative name, so the file lands in the folder only if that became its
    // working folder; the spaces in both names test the quoting as well.
    ASSERT_EQ(shell_execute_elevated(wintest::child_program(), "touch \"made by runas.txt\"", folder),
              ElevatedStart::Started);
    fs::path made = folder / "made by runas.txt";
    // The start does not wait for the child, so the file is polled for, up to 200 times 50 ms, or
    // 10 seconds. It can appear while the child still runs with the folder as its current one,
    // which Windows then refuses to remove; hence the further pause.
    for (int i = 0; i < 200 && !fs::exists(made); ++i) ::Sleep(50);
    EXPECT_TRUE(fs::exists(made));
    ::Sleep(300);
    EXPECT_EQ(shell_execute_elevated(dir.path / "missing.exe", "", folder), ElevatedStart::Failed);
}

TEST(Host, ProcessArgumentsComeFromTheWideCommandLine) {
    // The ANSI argv would turn these into question marks.
    std::vector<std::string> args = {"--install-dir", "D:\\Игры\\Δ DELTARUNE\\", "ünï"};
    // The second argument has a space and ends in a backslash. Put in quotes as it is, that
    // backslash would escape the closing quote and swallow the next argument, so the runner must
    // double it.
    std::vector<std::string> argv = {path_to_utf8(wintest::child_program()), "process-args"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = system_command_runner().run(argv);
    EXPECT_EQ(result.exit_code, 0);
    // The brackets show where each argument begins and ends: one split at its space would print as
    // two lines.
    EXPECT_EQ(result.output, "[--install-dir]\n[D:\\Игры\\Δ DELTARUNE\\]\n[ünï]\n");
}

TEST(Host, TemporaryFilesAndFoldersAreNewAndInTheTemporaryFolder) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring temp(buffer, length);
    // GetTempPathW ends its answer with a backslash and parent_path does not, so it is dropped
    // before the two are compared.
    if (!temp.empty() && temp.back() == L'\\') temp.pop_back();
    auto in_temp = [&](const fs::path& path) {
        std::wstring parent = path.parent_path().wstring();
        // File names on Windows ignore case, so the comparison does too (the TRUE); -1 means
        // null-terminated text.
        return ::CompareStringOrdinal(parent.c_str(), -1, temp.c_str(), -1, TRUE) == CSTR_EQUAL;
    };

    fs::path a = create_temp_file("lumvale-тест-", ".xml"), b = create_temp_file("lumvale-тест-", ".xml");
    EXPECT_NE(a, b);
    for (const fs::path& file : {a, b}) {
        EXPECT_TRUE(in_temp(file)) << file.string();
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(file.extension(), ".xml");
        EXPECT_EQ(path_to_utf8(file.filename()).rfind("lumvale-тест-", 0), 0u);
        fs::remove(file);
    }
    fs::path d1 = create_temp_dir("lumvale-папка-"), d2 = create_temp_dir("lumvale-папка-");
    EXPECT_NE(d1, d2);
    for (const fs::path& folder : {d1, d2}) {
        EXPECT_TRUE(in_temp(folder)) << folder.string();
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
        // fs::remove takes away a folder only when it is empty, and the caller has to do it.
        fs::remove(folder);
    }
}

// A DLL planted beside the executable is found by name until the search is
// restricted; from then on only the system folder is searched. (This changes
// the whole test program's search, so it is the last word here on DLLs.)
TEST(Shell, DllSearchIsRestrictedToTheSystemFolder) {
    // The process id keeps the name from matching a DLL already loaded or present in the system
    // folder, either of which would spoil both lookups.
    const std::wstring name = L"lumvale_planted_" + std::to_wstring(::GetCurrentProcessId()) + L".dll";
    const fs::path planted = running_executable().parent_path() / name;
    wintest::write_text(planted, "not a library, but found by its name");
    // Both loads fail, and the error code tells them apart: a file that was found but is no
    // library gives another error than ERROR_MOD_NOT_FOUND.
    HMODULE found = ::LoadLibraryW(name.c_str());
    const DWORD before = ::GetLastError();
    ASSERT_EQ(found, nullptr);
    EXPECT_NE(before, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << "the planted file was not looked at";

    restrict_dll_search();
    HMODULE after = ::LoadLibraryW(name.c_str());
    // Read before DeleteFileW, which may overwrite the last error.
    const DWORD error = ::GetLastError();
    ::DeleteFileW(planted.c_str());
    ASSERT_EQ(after, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The system's own DLLs still load.
    EXPECT_NE(::LoadLibraryW(L"version.dll"), nullptr);
}

// The task names carry the session user's SID: for a process of that user it
// is the token's own user.
TEST(Shell, SessionUserSidIsThisUsersSid) {
    const std::string sid = current_user_sid();
    ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // The first call has no buffer and is meant to fail; it just fills in the size needed, as a
    // SID's length varies.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    // The Sid pointer leads into buffer itself, so buffer must live until the text is made; the
    // token may be closed before that.
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    const std::wstring own = text;
    ::LocalFree(text);
    EXPECT_EQ(path_from_utf8(sid).wstring(), own);
}
