/*
 * Gives a window program's output a console and finds another process's window to raise; the two
 * jobs share no state. The first works per stream, so one that is redirected keeps its target
 * while the other goes to the console, and the console's former code page waits in a global for an
 * exit handler. The second passes a search record through the window enumeration, and the callback
 * fills in the first match.
 */
#include "platform/interactive.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/utf8.h"

namespace lumvale {
namespace {

// A window program may have null handles or handles of unknown type here; a file, a pipe or a
// console has a known type.
bool leads_somewhere(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

UINT g_console_page = 0;

void give_back_console_page() {
    if (g_console_page != 0) ::SetConsoleOutputCP(g_console_page);
}

struct Search {
    std::wstring title;
    DWORD own_process = 0;
    HWND found = nullptr;
};

BOOL CALLBACK look_at(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (!::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == search->own_process) return TRUE;
    wchar_t class_name[64] = {};
    ::GetClassNameW(window, class_name, 64);
    if (std::wcsncmp(class_name, L"Qt", 2) != 0) return TRUE;  // a message box has a caption of ours too
    wchar_t text[256] = {};
    ::GetWindowTextW(window, text, 256);
    if (search->title != text) return TRUE;
    search->found = window;
    // FALSE ends the enumeration at the first match. EnumWindows then returns zero as it does on
    // failure, so the caller looks at `found` instead.
    return FALSE;
}

}  // namespace

void attach_parent_console() noexcept {
    const bool out = leads_somewhere(STD_OUTPUT_HANDLE);
    const bool err = leads_somewhere(STD_ERROR_HANDLE);
    if (out && err) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    // The C library's streams of a window program have no file behind them:
    // the console's handle is put under their descriptors.
    auto redirect = [](DWORD which, int descriptor, std::FILE* stream) {
        const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (console == INVALID_HANDLE_VALUE) return;
        ::SetStdHandle(which, console);
        const int opened = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_TEXT);
        if (opened < 0) return;
        if (opened != descriptor) {
            ::_dup2(opened, descriptor);
            ::_close(opened);
        }
        std::setvbuf(stream, nullptr, _IONBF, 0);
    };
    if (!out) redirect(STD_OUTPUT_HANDLE, 1, stdout);
    if (!err) redirect(STD_ERROR_HANDLE, 2, stderr);
    // The program writes UTF-8; the console shows it as such while we run.
    const UINT page = ::GetConsoleOutputCP();
    // The old page is kept and the exit handler registered only when the switch worked, so 0 in
    // the global means there is nothing to give back.
    if (page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        g_console_page = page;
        std::atexit(give_back_console_page);
    }
}

bool bring_window_to_front(const std::string& title) noexcept {
    try {
        Search search;
        const std::u16string wide = utf8_to_utf16(title);
        // wchar_t has 16 bits on Windows, so the UTF-16 units go over one for one, surrogate pairs
        // included.
        search.title.assign(wide.begin(), wide.end());
        search.own_process = ::GetCurrentProcessId();
        ::EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) return false;
        if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
        // The instance just started by the player may hand the foreground on.
        ::AllowSetForegroundWindow(ASFW_ANY);
        ::SetForegroundWindow(search.found);
        ::BringWindowToTop(search.found);
        // True means the window was found; Windows may still refuse it the foreground.
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
