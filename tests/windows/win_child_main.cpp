// Helper program for the Windows suites: started by the tests as a real child
// process, it reports what it sees of its own start.
//   win_child args ...           print each argument as split by CommandLineToArgvW
//   win_child write-handle H     write "leaked" to handle value H; exit 0 when that fails
//   win_child startup            print the show-window flags and the console it got
//   win_child cwd                print the current folder
//   win_child exe                print running_executable()
//   win_child exit N             end with exit code N
//   win_child touch FILE         create FILE (for detached starts)
//   win_child process-args ...   print process_arguments() after the mode
//   win_child mutex NAME         create the named mutex; exit 183 when it existed
//   win_child sleep MS           wait MS milliseconds, then end with 0 (a stand-in game)
//   win_child self-copy R G T    hold its own image, create R, wait (at most 30 s)
//                                for G, then copy_self_image to T
//   win_child tamper FILE        try to write, delete and rename FILE (wintest::tamper_with),
//                                print "name=code" for each attempt
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/self_image.h"
#include "platform/win_util.h"
#include "win_test_util.h"

namespace {

void print(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main(int narrow_argc, char** narrow_argv) {
    lumvale::open_self_image();
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 2) return 100;
    std::wstring mode = argv[1];
    if (mode == L"args") {
        // One line per argument, each framed so empty ones and spaces show.
        for (int i = 2; i < argc; ++i) print("[" + lumvale::win::narrow(argv[i]) + "]\n");
        return 0;
    }
    if (mode == L"process-args") {
        std::vector<std::string> args = lumvale::process_arguments(narrow_argc, narrow_argv);
        for (size_t i = 1; i < args.size(); ++i) print("[" + args[i] + "]\n");
        return 0;
    }
    if (mode == L"write-handle" && argc == 3) {
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        DWORD written = 0;
        BOOL ok = ::WriteFile(handle, "leaked", 6, &written, nullptr);
        return ok ? 1 : 0;
    }
    if (mode == L"startup") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        ::GetStartupInfoW(&startup);
        DWORD processes[8];
        DWORD sharing = ::GetConsoleProcessList(processes, 8);
        std::string text =
            "show=" + std::to_string((startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1) +
            " console_processes=" + std::to_string(sharing) +
            " window_visible=" + std::to_string(::IsWindowVisible(::GetConsoleWindow()) ? 1 : 0) + "\n";
        // A console of our own may have no standard output handle: report through a file too.
        if (argc == 3) {
            HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
                ::CloseHandle(file);
            }
        } else {
            print(text);
        }
        return 0;
    }
    if (mode == L"cwd") {
        wchar_t buffer[MAX_PATH * 2];
        DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 2, buffer);
        print(lumvale::win::narrow(std::wstring(buffer, length)) + "\n");
        return 0;
    }
    if (mode == L"exe") {
        print(lumvale::path_to_utf8(lumvale::running_executable()) + "\n");
        return 0;
    }
    if (mode == L"exit" && argc == 3) return std::wcstol(argv[2], nullptr, 10);
    if (mode == L"sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"touch" && argc == 3) {
        ::Sleep(200);  // still running when the starter returns
        HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        ::CloseHandle(file);
        return 0;
    }
    if (mode == L"self-copy" && argc == 5) {
        HANDLE ready = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (ready == INVALID_HANDLE_VALUE) return 1;
        ::CloseHandle(ready);
        for (int waited = 0; ::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; waited += 10) {
            if (waited > 30000) return 3;
            ::Sleep(10);
        }
        try {
            lumvale::copy_self_image(argv[4]);
        } catch (const std::exception& error) {
            print(std::string(error.what()) + "\n");
            return 1;
        }
        return 0;
    }
    if (mode == L"tamper" && argc == 3) {
        for (const auto& attempt : lumvale::wintest::tamper_with(argv[2]))
            print(attempt.name + "=" + std::to_string(attempt.error) + "\n");
        return 0;
    }
    if (mode == L"mutex" && argc == 3) {
        lumvale::NamedMutexResult mutex = lumvale::create_named_mutex(lumvale::win::narrow(argv[2]));
        lumvale::close_named_mutex(mutex.handle);
        return mutex.already_exists ? 183 : (mutex.handle ? 0 : 2);
    }
    return 101;
}
