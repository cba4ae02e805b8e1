// Child processes started through the Win32 layer: argument quoting, exit
// codes, working folders, console modes, handle inheritance, the command runner.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::child_program;
using wintest::read_all;
using wintest::TempDir;

namespace {

// Starts the helper win_child.exe waited for, detached or through the command runner, and checks
// what reaches it. The first argument picks what the helper does (exit, touch, args, startup,
// write-handle); the tests judge the result by its exit code, its captured output or a file it
// leaves behind. Files live in a TempDir, whose removal at the end of a test needs the handles
// into it closed and the current folder set elsewhere. Specs built here use ConsoleMode::Inherit
// unless another mode is named.
ProcessSpec child(std::vector<std::string> args, ConsoleMode console = ConsoleMode::Inherit) {
    ProcessSpec spec;
    spec.program = child_program();
    spec.args = std::move(args);
    spec.console = console;
    return spec;
}

// An inheritable handle to a file: a child that got it could write there.
struct InheritableFile {
    fs::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit InheritableFile(const fs::path& p) : path(p) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                               0, nullptr);
    }
    ~InheritableFile() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    std::string value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }
};

}  // namespace

TEST(Processes, ArgumentsArriveOneByOneUnchanged) {
    // Through the command runner, which also captures standard output.
    std::vector<std::string> args = {"",
                                     "plain",
                                     "two words",
                                     "tab\there",
                                     "quote\"inside",
                                     "\"quoted\"",
                                     "back\\slash",
                                     "trailing\\",
                                     "D:\\",
                                     "C:\\Games\\DELTARUNE\\",
                                     "ends with space\\ ",
                                     "\\\\server\\share\\\"x\\\\",
                                     "--install-dir=C:\\Program Files (x86)\\",
                                     "Игра «ДЕЛЬТАРУН»",
                                     "%PATH% & | < > ^"};
    std::vector<std::string> argv = {path_to_utf8(child_program()), "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = system_command_runner().run(argv);
    EXPECT_EQ(result.exit_code, 0);
    std::string expected;
    // The helper prints each argument in brackets on a line of its own, so the empty first one
    // must show as [] and a lost, split or joined argument changes the text.
    for (const auto& arg : args) expected += "[" + arg + "]\n";
    EXPECT_EQ(result.output, expected);
}

TEST(Processes, ExitCodesAndWorkingFolder) {
    EXPECT_EQ(run_and_wait(child({"exit", "0"})), 0);
    // 204 is above 127: a code passed through a signed byte would come back as -52.
    EXPECT_EQ(run_and_wait(child({"exit", "204"})), 204);
    EXPECT_EQ(run_and_wait(child({"exit", "10"}, ConsoleMode::HiddenOwn)), 10);
    EXPECT_EQ(run_and_wait(child({"exit", "3"}, ConsoleMode::NoWindow)), 3);

    TempDir dir;
    fs::path folder = dir.path / "папка с пробелом";
    fs::create_directory(folder);
    // The name is relative, so the file lands in the folder only if working_dir became the child's
    // current folder.
    ProcessSpec spec = child({"touch", "made-here.txt"});
    spec.working_dir = folder;
    EXPECT_EQ(run_and_wait(spec), 0);
    EXPECT_TRUE(fs::exists(folder / "made-here.txt"));
}

TEST(Processes, MissingProgramThrows) {
    TempDir dir;
    ProcessSpec spec;
    spec.program = dir.path / "nothing.exe";
    EXPECT_THROW(run_and_wait(spec), Error);
    EXPECT_THROW(start_detached(spec), Error);
    EXPECT_THROW(system_command_runner().run({path_to_utf8(spec.program)}), Error);
    EXPECT_THROW(system_command_runner().run({"lumvale-no-such-command"}), Error);
}

TEST(Processes, ConsoleModes) {
    // HiddenOwn: a console of its own, started with SW_HIDE (0) and never shown.
    // NoWindow and Inherit carry no show-window request.
    struct Case {
        ConsoleMode mode;
        std::string show;
    };
    for (const Case& c : {Case{ConsoleMode::HiddenOwn, "show=0 "}, Case{ConsoleMode::NoWindow, "show=-1 "},
                          Case{ConsoleMode::Inherit, "show=-1 "}}) {
        TempDir dir;
        fs::path report = dir.path / "startup.txt";
        ASSERT_EQ(run_and_wait(child({"startup", path_to_utf8(report)}, c.mode)), 0);
        std::string text = read_all(report);
        // rfind with position 0 tries only the start of the text. The blank that ends each
        // expected value keeps show=-1 from matching show=-10.
        EXPECT_EQ(text.rfind(c.show, 0), 0u) << text;
        EXPECT_NE(text.find("window_visible=0"), std::string::npos) << text;
        if (c.mode == ConsoleMode::HiddenOwn) {
            // Only the child itself is attached; the blank after 1 rules out 10 or 12.
            EXPECT_NE(text.find("console_processes=1 "), std::string::npos) << "a console of its own: " << text;
        }
    }
}

TEST(Processes, ChildrenInheritNoHandles) {
    TempDir dir;
    // The control: a child that is handed our handles can write through it.
    {
        InheritableFile file(dir.path / "control.txt");
        ASSERT_NE(file.handle, INVALID_HANDLE_VALUE);
        std::string value = file.value();
        std::wstring line =
            L"\"" + child_program().wstring() + L"\" write-handle " + std::wstring(value.begin(), value.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(::CreateProcessW(child_program().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &process));
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        EXPECT_EQ(code, 1u);
        ::FlushFileBuffers(file.handle);
        EXPECT_EQ(read_all(file.path), "leaked");
    }
    // Every way we start a process keeps the handle to ourselves.
    int index = 0;
    for (ConsoleMode mode : {ConsoleMode::Inherit, ConsoleMode::NoWindow, ConsoleMode::HiddenOwn}) {
        InheritableFile file(dir.path / ("waited" + std::to_string(index++) + ".txt"));
        EXPECT_EQ(run_and_wait(child({"write-handle", file.value()}, mode)), 0);
        EXPECT_EQ(read_all(file.path), "");
    }
    {
        InheritableFile file(dir.path / "runner.txt");
        CommandResult result =
            system_command_runner().run({path_to_utf8(child_program()), "write-handle", file.value()});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(read_all(file.path), "");
    }
}

TEST(Processes, DetachedChildRunsOnAfterTheStartReturns) {
    TempDir dir;
    ProcessSpec spec = child({"touch", "detached.txt"}, ConsoleMode::NoWindow);
    spec.working_dir = dir.path;
    start_detached(spec);
    // Polls every 50 ms and stops as soon as the file exists; the 20 seconds are only the limit
    // for a slow machine. steady_clock is not moved by changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir.path / "detached.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(dir.path / "detached.txt"));
    // Let the child close its handles before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(Processes, CommandNamesAreLookedUpInTheSystemFolderAndPathNeverTheCurrentFolder) {
    CommandResult echo = run_command({"cmd", "/c", "echo", "hello"});
    EXPECT_EQ(echo.exit_code, 0);
    EXPECT_EQ(echo.output, "hello\r\n");

    TempDir dir;
    fs::copy_file(child_program(), dir.path / "lumvale-probe.exe");
    fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    // EXPECT_THROW does not leave the test when it fails, so the current folder is set back either
    // way. Windows would not remove dir while it is the current folder of this process.
    EXPECT_THROW(run_command({"lumvale-probe", "exit", "5"}), Error) << "found in the current folder";
    fs::current_path(previous);

    auto old_path = get_env("PATH");
    set_env("PATH", path_to_utf8(dir.path) + ";" + old_path.value_or(""));
    // Exit code 5 from the same copy shows that it runs, so the refusal above came from the lookup
    // and not from a broken program.
    CommandResult found = run_command({"lumvale-probe", "exit", "5"});
    set_env("PATH", old_path);
    EXPECT_EQ(found.exit_code, 5);
}

TEST(Processes, ProgramPathWithBlanksAndCyrillic) {
    // Like a game under "C:\Program Files (x86)\..." or a user folder in Cyrillic.
    TempDir dir;
    fs::path folder = dir.path / path_from_utf8("Program Files (x86)") / path_from_utf8("Игра DELTARUNE");
    fs::create_directories(folder);
    fs::path program = folder / path_from_utf8("deltarune original.exe");
    fs::copy_file(child_program(), program);

    ProcessSpec spec;
    spec.program = program;
    spec.args = {"exit", "42"};
    EXPECT_EQ(run_and_wait(spec), 42);
    CommandResult result = system_command_runner().run({path_to_utf8(program), "args", "x y"});
    EXPECT_EQ(result.output, "[x y]\n");
    EXPECT_EQ(run_and_wait(ProcessSpec{program, {"exit", "7"}, folder, ConsoleMode::NoWindow}), 7);
}
