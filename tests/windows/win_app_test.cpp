// The single-instance guard of the interactive roles on Windows: the real
// mutex "Local\LumvaleTranslationUpdater", as another process and the watch
// agent's probe see it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "settings/product.h"
#include "win_test_util.h"

using namespace lumvale;
namespace fs = std::filesystem;

namespace {

// Exit code of a child that creates the guard's mutex: 183 when it existed.
int other_process_creates_guard() {
    // The child is a real second process, so the mutex is tested across process borders. 183 is
    // ERROR_ALREADY_EXISTS; the caller expects it while a guard is held here and 0 once the last
    // handle has gone.
    ProcessSpec spec;
    spec.program = wintest::child_program();
    spec.args = {"mutex", SINGLE_INSTANCE_MUTEX_NAME};
    return run_and_wait(spec);
}

}  // namespace

TEST(GuardOnWindows, SecondInstanceSeesTheFirstUntilItCloses) {
    // The name is spelled out so that a changed constant fails here. The "Local\" prefix keeps the
    // mutex within one logon session.
    EXPECT_STREQ(SINGLE_INSTANCE_MUTEX_NAME, "Local\\LumvaleTranslationUpdater");
    ASSERT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME)) << "another test holds the guard";
    {
        SingleInstance first;
        EXPECT_NE(first.handle, 0u);
        EXPECT_FALSE(first.already_running);
        EXPECT_TRUE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
        EXPECT_EQ(other_process_creates_guard(), 183);

        // Windows reports an existing named mutex to its own process as well, so a second object
        // here is enough to stand for a second start. Closing it drops one handle only; the mutex
        // lives until the last handle to it is closed.
        SingleInstance second;
        EXPECT_TRUE(second.already_running);
        second.close();
        second.close();  // a second close does nothing
        EXPECT_EQ(second.handle, 0u);
        EXPECT_TRUE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME)) << "the first still holds it";

        first.close();
        EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
    }
    {
        SingleInstance again;  // taken afresh once the last handle went
        EXPECT_FALSE(again.already_running);
    }  // the destructor releases it
    EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
    EXPECT_EQ(other_process_creates_guard(), 0);

    // Asked for another platform, the guard takes nothing.
    SingleInstance none(Platform::Mac);
    EXPECT_EQ(none.handle, 0u);
    EXPECT_FALSE(none.already_running);
    EXPECT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME));
}

#ifdef LUMVALE_UPDATER_EXE
namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one to one and surrogate
// pairs stay whole.
std::wstring wide(const std::string& text) {
    const std::u16string converted = utf8_to_utf16(text);
    return std::wstring(converted.begin(), converted.end());
}

// The program started with `args`; its standard streams as given (null: none).
struct Started {
    // Zeroed, so the destructor can tell a program that never started from one it must end. The
    // tests declare it after their TempDir: destruction runs in reverse, and the process is ended
    // before the folder's turn comes.
    PROCESS_INFORMATION info{};
    ~Started() {
        if (info.hProcess) {
            ::TerminateProcess(info.hProcess, 1);
            ::WaitForSingleObject(info.hProcess, 10000);
            ::CloseHandle(info.hProcess);
            ::CloseHandle(info.hThread);
        }
    }
};

// A failed ASSERT returns from this function alone; the caller runs on and must notice by its own
// checks.
void start_program(Started& started, const std::vector<std::string>& args, HANDLE out = nullptr, HANDLE err = nullptr,
                   DWORD flags = 0) {
    // With no application name given, CreateProcessW takes the program from the first token of the
    // line, so the quotes keep a path with spaces in one piece. Arguments are quoted but not
    // escaped: they must hold no quote and not end in a backslash.
    std::wstring line = L"\"" + wide(LUMVALE_UPDATER_EXE) + L"\"";
    for (const std::string& arg : args) line += L" \"" + wide(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Set even when both handles are null: the child then starts with no standard streams instead
    // of this process's own, which the console half of the services test relies on.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // Inheritance is switched on only when a stream is passed, and that handle must itself have
    // been made inheritable.
    const BOOL inherit = out != nullptr || err != nullptr;
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup,
                                 &started.info))
        << ::GetLastError();
}

struct WindowSearch {
    DWORD process;
    HWND found = nullptr;
};

HWND visible_window_of(DWORD process) {
    WindowSearch search{process};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<WindowSearch*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            // TRUE goes on to the next window. Owned windows, such as dialogs, are passed over, so
            // only a top-level window of the wanted process gets as far as the title check.
            if (owner != s->process || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER)) return TRUE;
            wchar_t title[128] = {};
            ::GetWindowTextW(window, title, 128);
            if (std::wstring(title) != wide(APP_TITLE)) return TRUE;
            // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE too,
            // so the result is read from `found`, which stays null when nothing matched.
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Twenty rounds of 50 ms make a second, so 10 gives 200 rounds, plus the time `done` itself takes.
// The last call after the loop catches a state reached during the final sleep.
bool poll(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        ::Sleep(50);
    }
    return done();
}

}  // namespace

// A second start of the window while one is open shows that one (restored
// and in front) and exits at once with 0.
TEST(SecondStartOnWindows, BringsTheOpenWindowToTheFront) {
    // With the guard already held, the first start below would itself count as a second one.
    ASSERT_FALSE(named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME)) << "another test holds the guard";
    wintest::TempDir temp;
    const std::string ini = path_to_utf8(temp.path / "lumvale_updater.ini");
    ::SetEnvironmentVariableW(L"LUMVALE_INI_PATH", wide(ini).c_str());
    // Against a server nobody answers the window stays, on its error screen.
    const std::vector<std::string> args = {"--versions-url", "http://127.0.0.1:9/builds/versions", "--install-dir",
                                           path_to_utf8(temp.path)};
    Started first;
    start_program(first, args);
    HWND window = nullptr;
    ASSERT_TRUE(poll([&] { return (window = visible_window_of(first.info.dwProcessId)) != nullptr; }, 60))
        << "the first window never showed";
    ::ShowWindow(window, SW_MINIMIZE);
    // The window must really be minimized before the second start, or the final check could pass
    // without that start having done anything.
    ASSERT_TRUE(poll([&] { return ::IsIconic(window) != 0; }, 10));

    Started second;
    start_program(second, args);
    ASSERT_EQ(::WaitForSingleObject(second.info.hProcess, 30000), WAIT_OBJECT_0);
    // 99 is neither result the tests expect, so a failed GetExitCodeProcess cannot pass for
    // success.
    DWORD code = 99;
    ::GetExitCodeProcess(second.info.hProcess, &code);
    EXPECT_EQ(code, 0u);
    // Polled, since the window may still be changing state when the second process has ended. Both
    // conditions must hold in the same round.
    EXPECT_TRUE(poll([&] { return !::IsIconic(window) && ::GetForegroundWindow() == window; }, 10))
        << "iconic " << ::IsIconic(window) << ", foreground " << ::GetForegroundWindow() << ", ours " << window;
    ::SetEnvironmentVariableW(L"LUMVALE_INI_PATH", nullptr);
}

// A service of the window program prints its reason: into a redirected
// stream as UTF-8, and, with no stream of its own, to the console of the
// process that started it.
TEST(ServicesOnWindows, PrintTheirReasonWhereverTheyWereStarted) {
    wintest::TempDir temp;
    // The Cyrillic name takes the install path through the UTF-8 to UTF-16 conversion; the log is
    // found below only if the program understood it.
    const fs::path game = temp.path / "Игра";
    fs::create_directories(game);
    const std::vector<std::string> args = {"--check", "--versions-url", "http://127.0.0.1:9/builds/versions",
                                           "--install-dir", path_to_utf8(game)};
    const std::string reason = "lumvale-updater: ошибка: Нет соединения с сервером обновлений.";
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const fs::path err = temp.path / "err.txt";
        HANDLE file = ::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        Started check;
        start_program(check, args, file, file);
        ASSERT_EQ(::WaitForSingleObject(check.info.hProcess, 60000), WAIT_OBJECT_0);
        ::CloseHandle(file);
        DWORD code = 99;
        ::GetExitCodeProcess(check.info.hProcess, &code);
        EXPECT_EQ(code, 1u);
        const std::string printed = wintest::read_all(err);
        // rfind from position 0 can match only at the very start, so the output must begin with
        // the reason, while more text may follow it.
        EXPECT_EQ(printed.rfind(reason, 0), 0u) << printed;
        EXPECT_NE(wintest::read_all(game / "lumvale_update" / "errors.log").find("--check: "), std::string::npos);
    }
    // No streams: the console we run in gets the text (read back from its screen).
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine 8 does not attach a window program without standard handles to a console made "
                        "with AllocConsole (started from cmd, the reason reaches cmd's console)";
    ::FreeConsole();
    // A process can have one console at most, so AllocConsole works only after the old one is let
    // go.
    if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here (" << ::GetLastError() << ")";
    // CONOUT$ names the console's active screen buffer even when this process's own output is
    // redirected; reading the characters back needs GENERIC_READ.
    HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &info))
        GTEST_SKIP() << "this console cannot be read back";
    // What the console shows must be readable from its screen at all.
    auto screen_text = [&] {
        // The top 20 rows: a console 120 columns wide gives 2400 cells. They come as one run
        // without line breaks, so a sentence wrapped at a row's end is still found whole. A failed
        // read gives an empty string, which fails the searches.
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * 20;
        std::wstring text(cells, L' ');
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(screen, text.data(), cells, COORD{0, 0}, &read)) return std::wstring();
        text.resize(read);
        return text;
    };
    DWORD written = 0;
    ::WriteConsoleW(screen, L"probe\r\n", 7, &written, nullptr);
    if (screen_text().find(L"probe") == std::wstring::npos)
        GTEST_SKIP() << "this console's screen cannot be read back (Wine without a console window)";
    Started check;
    start_program(check, args);
    ASSERT_EQ(::WaitForSingleObject(check.info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD check_code = 99;
    ::GetExitCodeProcess(check.info.hProcess, &check_code);
    EXPECT_EQ(check_code, 1u);
    // Read only after the child has ended, when all its output is on the screen. The probe's line
    // comes first, so the reason is looked for anywhere in the text.
    const std::wstring text = screen_text();
    EXPECT_NE(text.find(wide("Нет соединения с сервером обновлений")), std::wstring::npos)
        << "the console holds: " << path_to_utf8(fs::path(text));
    ::CloseHandle(screen);
    ::FreeConsole();
}
#endif
