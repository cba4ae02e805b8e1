// The agent's task on Windows: the definition file as the Task Scheduler
// reads it (UTF-16 LE with a byte-order mark, CR LF), and the folder digest
// that names the task and the watch mutex, checked against Windows' own
// lower-case mapping and SHA-1.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "agent/task.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/tempfile.h"
#include "platform/win_util.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::read_all;

namespace {

// The Cyrillic names make the encoding matter, and "&" and "<1>" must be escaped in XML. In the
// quoted argument the folder ends in two backslashes, because under the Windows command-line rules
// a single one would escape the closing quote. The last field is the bare folder with one
// backslash.
TaskDefinitionValues sample_values() {
    return {"WORKGROUP\\Иван", "C:\\Users\\Иван\\AppData\\Local\\Lumvale\\lumvale-agent.exe",
            "--watch --install-dir \"D:\\Игры\\DELTARUNE & co <1>\\\\\"", "D:\\Игры\\DELTARUNE & co <1>\\"};
}

// Asks for the size with a null buffer first, then maps into a string of that size. The source
// length is passed explicitly, so no terminating null is counted or stored. The invariant locale
// keeps the result independent of the user's language.
std::wstring windows_lower(const std::wstring& text) {
    int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()),
                               nullptr, 0, nullptr, nullptr, 0);
    std::wstring lower(static_cast<size_t>(size), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), lower.data(),
                    size, nullptr, nullptr, 0);
    return lower;
}

// Hashes with CryptoAPI, so the expected value does not come from the program's own SHA-1. The
// checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros need a function returning
// void.
std::string windows_sha1_hex(const std::string& data) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    // CRYPT_VERIFYCONTEXT asks for a provider without a stored key container, which plain hashing
    // does not need.
    EXPECT_TRUE(::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(::CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(::CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    BYTE digest[20];
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which bounds
    // the loop below.
    DWORD size = sizeof digest;
    EXPECT_TRUE(::CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
    ::CryptDestroyHash(hash);
    ::CryptReleaseContext(provider, 0);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        // High half first, so the byte 0x4f becomes "4f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace

TEST(TaskOnWindows, DefinitionFileIsUtf16LeWithByteOrderMarkAndCrLf) {
    std::string xml = task_definition_xml(sample_values());
    auto held = write_task_definition_file(xml);
    const fs::path file = held->path();
    // The bytes must be read before the reset: the file lasts only as long as the object in held,
    // as the next check confirms.
    std::string bytes = read_all(file);
    held.reset();
    EXPECT_FALSE(fs::exists(file));

    // In the user's temporary folder (named by its final path), a name of
    // its own with ".xml".
    wchar_t temp[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder = std::wstring(temp, length);
    // GetTempPathW ends the folder with a backslash, while parent_path() has none. fs::equivalent
    // then asks whether both name the same folder on disk, so a short or differently spelled path
    // still matches.
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    EXPECT_TRUE(fs::equivalent(file.parent_path(), fs::path(folder)))
        << file.string() << " not in " << win::narrow(folder);
    EXPECT_EQ(file.extension(), ".xml");

    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xff\xfe", 2));
    ASSERT_EQ(bytes.size() % 2, 0u);
    // wchar_t is a 16-bit little-endian unit on Windows, so the bytes after the two-byte mark can
    // be taken as they are. The size checks above make sure there are only whole units.
    std::wstring stored(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);

    // What Windows' own converter makes of the UTF-8 text, with CR LF breaks.
    std::wstring expected;
    // Puts a CR before each LF, so "a\nb" is expected as "a\r\nb". The XML text itself must
    // therefore use bare LF, or the CR would be doubled here.
    for (wchar_t c : win::widen(xml)) {
        if (c == L'\n') expected += L'\r';
        expected += c;
    }
    EXPECT_EQ(stored, expected);
    // The escapes spell the user name of the sample values in UTF-16, a check that does not depend
    // on win::widen.
    EXPECT_NE(stored.find(L"<UserId>WORKGROUP\\\u0418\u0432\u0430\u043d</UserId>\r\n"), std::wstring::npos);
    EXPECT_NE(stored.find(L"&amp; co &lt;1&gt;"), std::wstring::npos);
}

TEST(TaskOnWindows, TaskSchedulerAcceptsTheDefinition) {
    auto held = write_task_definition_file(task_definition_xml(sample_values()));
    // The process id keeps the task name apart from that of another test process running at the
    // same time.
    std::string name = "Lumvale Test Task " + std::to_string(::GetCurrentProcessId());
    // /F makes schtasks overwrite or delete without asking, so the test cannot stall at a prompt.
    // The file stays held until both commands are done.
    CommandResult created = run_command({"schtasks", "/Create", "/TN", name, "/XML", path_to_utf8(held->path()), "/F"});
    CommandResult deleted = run_command({"schtasks", "/Delete", "/TN", name, "/F"});
    held.reset();
    EXPECT_EQ(created.exit_code, 0) << created.output;
    EXPECT_EQ(deleted.exit_code, 0) << "the task was registered under its name: " << deleted.output;
    // A second deletion has to fail, which shows that the first one really removed the task.
    EXPECT_NE(run_command({"schtasks", "/Delete", "/TN", name, "/F"}).exit_code, 0) << "and is gone now";
}

// While schtasks registers it, the definition stays the one written: another
// process with the user's rights can read it but neither change, replace,
// rename nor delete it, and the task registered is the one it describes.
TEST(TaskOnWindows, DefinitionHeldWhileTheSchedulerReadsItIsTheOneWritten) {
    const std::string xml = task_definition_xml(sample_values());
    auto held = write_task_definition_file(xml);
    const fs::path file = held->path();
    const std::vector<wintest::Attempt> attempts = wintest::tamper_from_child(file);
    // Checked before the loop, since an empty or shortened answer from the child would leave the
    // loop with little or nothing to check.
    EXPECT_EQ(wintest::attempt_names(attempts),
              (std::vector<std::string>{"read", "write", "append", "truncate", "create over", "open to delete",
                                        "rename", "replace by rename", "delete"}));
    for (const auto& attempt : attempts) {
        if (attempt.name == "read") {
            EXPECT_EQ(attempt.error, 0u);
        } else {
            EXPECT_NE(attempt.error, 0u) << attempt.name;
        }
    }
    // Error codes alone do not show the contents, so the file is also compared byte for byte after
    // the attempts.
    EXPECT_EQ(read_all(file), encode_task_definition(xml));

    const std::string name = "Lumvale Held Task " + std::to_string(::GetCurrentProcessId());
    const CommandResult created = run_command({"schtasks", "/Create", "/TN", name, "/XML", path_to_utf8(file), "/F"});
    EXPECT_EQ(created.exit_code, 0) << created.output;
    // What the scheduler keeps: Wine stores it in the Tasks folder (and its
    // /Query /XML prints nothing); Windows prints it.
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    // read_all gives an empty string when the file cannot be opened, and that is what sends the
    // next line to schtasks /Query.
    std::string registered = read_all(fs::path(std::wstring(system, length)) / L"Tasks" / win::widen(name));
    if (registered.empty()) registered = run_command({"schtasks", "/Query", "/TN", name, "/XML"}).output;
    EXPECT_NE(registered.find(AGENT_TASK_DESCRIPTION), std::string::npos) << registered;
    EXPECT_EQ(run_command({"schtasks", "/Delete", "/TN", name, "/F"}).exit_code, 0);

    EXPECT_EQ(read_all(file), encode_task_definition(xml)) << "still held after schtasks read it";
    held.reset();
    EXPECT_FALSE(fs::exists(file));
}

TEST(TaskOnWindows, FolderDigestIsWindowsLowerCaseSha1AndNamesOneWatchMutexPerFolder) {
    // An ASCII path, a Cyrillic one and a network path with accented Latin and Greek letters, so
    // lower-casing is tested beyond A to Z.
    const std::wstring folders[] = {L"C:\\Games\\DELTARUNE",
                                    L"D:\\\u0418\u0433\u0440\u044b\\\u0414\u0435\u043b\u044c\u0442\u0430",
                                    L"\\\\NAS\\Share\\\u00c9t\u00e9 \u0394"};
    for (const std::wstring& folder : folders) {
        // The digest is the first 8 hex digits of the SHA-1, that is 32 of its 160 bits, taken
        // over the lower-cased path after win::narrow.
        std::string expected = windows_sha1_hex(win::narrow(windows_lower(folder))).substr(0, 8);
        EXPECT_EQ(folder_digest(fs::path(folder)), expected) << win::narrow(folder);
        // The upper-cased copy must give the same digest as the original spelling.
        std::wstring upper = folder;
        ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
        EXPECT_EQ(folder_digest(fs::path(upper)), expected) << win::narrow(upper);
    }

    // One watch mutex per folder, whatever the letter case it is given in.
    auto watch_mutex = [](const std::wstring& folder) {
        return "Local\\LumvaleWatch_" + folder_digest(fs::path(folder));
    };
    // This handle stays open through the next two calls. Windows drops a named mutex with its last
    // handle, so closing it early would make the second call create a new one.
    NamedMutexResult first =
        create_named_mutex(watch_mutex(L"C:\\Games\\Lumvale Test " + std::to_wstring(::GetCurrentProcessId())));
    ASSERT_NE(first.handle, 0u);
    EXPECT_FALSE(first.already_exists);
    // With process id 42, "C:\Games\Lumvale Test 42" and "c:\GAMES\lumvale test 42" lower-case to
    // the same text and so share one mutex name.
    NamedMutexResult again =
        create_named_mutex(watch_mutex(L"c:\\GAMES\\lumvale test " + std::to_wstring(::GetCurrentProcessId())));
    EXPECT_TRUE(again.already_exists);
    // The added "2" makes another folder, for example "Test 422" beside "Test 42", so its mutex
    // must be new.
    NamedMutexResult other =
        create_named_mutex(watch_mutex(L"C:\\Games\\Lumvale Test " + std::to_wstring(::GetCurrentProcessId()) + L"2"));
    EXPECT_FALSE(other.already_exists);
    for (auto handle : {first.handle, again.handle, other.handle}) close_named_mutex(handle);
}
