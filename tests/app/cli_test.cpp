// The built executable run as a process: exit codes, its output streams,
// its effect on the settings file named by LUMVALE_INI_PATH, and the roles
// chosen by its own file name (copies of the binary under other names).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "lumvale/build_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using lumvale::test::read_file_or_empty;
using lumvale::test::write_file;

#ifndef LUMVALE_UPDATER_EXE
#error "LUMVALE_UPDATER_EXE must name the built lumvale-updater"
#endif
#ifndef LUMVALE_DISPATCH_TEST_EXE
#error "LUMVALE_DISPATCH_TEST_EXE must name the built dispatch suite"
#endif

namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path;
        ini_ = dir_ / "ini" / "lumvale_updater.ini";
        env_["LUMVALE_INI_PATH"] = ini_.string();
        env_["HOME"] = dir_.string();
        env_["QT_QPA_PLATFORM"] = "offscreen";
    }

    // Runs `program` with `args` in the temporary folder; stdout and stderr
    // go to files so neither pipe can fill up.
    Outcome run(const fs::path& program, const std::vector<std::string>& args) {
        fs::path out_file = dir_ / "stdout.txt", err_file = dir_ / "stderr.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir_.c_str()) != 0)
                ::_exit(127);
            for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> storage{program.string()};
            storage.insert(storage.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& s : storage) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        Outcome outcome;
        outcome.code = lumvale::test::wait_for_child(pid);
        outcome.out = read_file_or_empty(out_file);
        outcome.err = read_file_or_empty(err_file);
        return outcome;
    }
    Outcome run(const std::vector<std::string>& args) { return run(LUMVALE_UPDATER_EXE, args); }

    // A copy of the binary under another file name.
    fs::path copy_as(const std::string& name, const fs::path& source = LUMVALE_UPDATER_EXE) {
        fs::path folder = dir_ / ("bin-" + std::to_string(copies_++));
        fs::create_directories(folder);
        fs::copy_file(source, folder / name);
        return folder / name;
    }

    void put_ini(const std::string& text) {
        fs::create_directories(ini_.parent_path());
        write_file(ini_, text);
    }

    lumvale::test::TempDir tmp_{"lumvale-cli-"};
    fs::path dir_;
    fs::path ini_;
    std::map<std::string, std::string> env_;
    int copies_ = 0;
};

const char* const USAGE = "использование: ";

}  // namespace

TEST_F(CommandLine, HelpGoesToStdoutWithZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--he"}}) {
        Outcome o = run(args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("Обновление перевода от Lumvale"), std::string::npos);
        for (const char* option : {"--check", "--patch", "--consume-request", "--watch", "--install-agent",
                                   "--remove-agent", "--uninstall", "--recover", "--selftest", "--install-dir",
                                   "--wrapper", "--interval", "--versions-url", "--base-url", "--help"})
            EXPECT_NE(o.out.find(option), std::string::npos) << option;
    }
}

TEST_F(CommandLine, RejectedCommandLinesEndWithTwoBeforeAnythingHappens) {
    // A pending request that a wrongly accepted command line would consume.
    const std::string pending = "[LUMVALE]\nlv_request_patch=1\n";
    put_ini(pending);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "неизвестный параметр: --bogus"},
        {{"--in"}, "неоднозначный параметр: --in"},
        {{"--consume-request", "--check"}, "нельзя указывать вместе с --consume-request"},
        {{"--check", "--patch"}, "нельзя указывать вместе с --check"},
        {{"--consume-request", "game"}, "лишний аргумент: game"},
        {{"--consume-request", "--install-dir"}, "нужно значение"},
        {{"--consume-request", "--interval", "soon"}, "целым числом: soon"},
        {{"--consume-request", "--interval", "4294967296"}, "целым числом: 4294967296"},
        {{"--cons=1"}, "не принимает значения"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        Outcome o = run(args);
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(USAGE, 0), 0u) << o.err;
        EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
        EXPECT_EQ(read_file_or_empty(ini_), pending);
    }
}

TEST_F(CommandLine, ConsumeRequestReportsAndClearsItInPlace) {
    put_ini("[LUMVALE]\r\nlv_version=\"1.2\"\r\nlv_request_patch=\"1.000000\"\r\nlv_disable_update_checks=1\r\n");
    Outcome first = run({"--cons"});
    EXPECT_EQ(first.code, 10) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_file_or_empty(ini_),
              "[LUMVALE]\nlv_version = \"1.2\"\nlv_request_patch = 0\nlv_disable_update_checks = 1\n\n");
    Outcome second = run({"--consume-request"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "");
}

TEST_F(CommandLine, ConsumeRequestWithoutAFileWritesNothing) {
    Outcome o = run({"--consume-request", "--install-dir", "nowhere", "--interval", "-1"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(ini_.parent_path()));
}

TEST_F(CommandLine, AFailureNoRoleHandlesIsReportedWithOne) {
    const std::string pending = "[LUMVALE]\nlv_request_patch=1\n";
    put_ini(pending);
    fs::create_directories(ini_.string() + ".tmp");  // the rewrite cannot succeed
    Outcome o = run({"--consume-request"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("lumvale-updater: ошибка: "), std::string::npos) << o.err;
    EXPECT_EQ(read_file_or_empty(ini_), pending);
}

TEST_F(CommandLine, CheckFailureGivesOne) {
    // Nothing listens on this loopback port.
    Outcome o = run({"--check", "--versions-url", "http://127.0.0.1:9/versions"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
}

TEST_F(CommandLine, WrapperNameLeavesServicesToTheirOptions) {
    // Started as DELTARUNE.exe (any letter case) with --consume-request it
    // runs the request service: no game, no guard.
    for (const char* name : {"DELTARUNE.exe", "deltarune.EXE"}) {
        SCOPED_TRACE(name);
        fs::path wrapper = copy_as(name);
        put_ini("[LUMVALE]\nlv_request_patch = 1\n");
        EXPECT_EQ(run(wrapper, {"--consume-request"}).code, 10);
        EXPECT_EQ(read_file_or_empty(ini_), "[LUMVALE]\nlv_request_patch = 0\n\n");
        EXPECT_EQ(run(wrapper, {"--consume-request"}).code, 0);
        // An argument the parser does not know ends it before the game starts.
        Outcome rejected = run(wrapper, {"--fullscreen"});
        EXPECT_EQ(rejected.code, 2);
        EXPECT_NE(rejected.err.find("неизвестный параметр: --fullscreen"), std::string::npos);
    }
}

TEST_F(CommandLine, OwnNameIsTheFileNameInLowerCase) {
    // The dispatch suite, copied under the names that choose roles, checks
    // that executable_name() sees each of them in lower case.
    for (const char* name : {"DELTARUNE.exe", "Lumvale-Uninstaller.EXE", "LUMVALE-UNINSTALLER", "Other Name"}) {
        SCOPED_TRACE(name);
        fs::path copy = copy_as(name, LUMVALE_DISPATCH_TEST_EXE);
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        env_["LUMVALE_EXPECT_OWN_NAME"] = lower;
        Outcome o = run(copy, {"--gtest_filter=OwnName.*"});
        EXPECT_EQ(o.code, 0) << o.out;
        EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
    }
}

// The demo's screen capture, which presses buttons by itself, is in the demo
// build only: the shipped program knows nothing of its switch.
TEST_F(CommandLine, OnlyTheDemoBuildHasTheScreenCapture) {
    const std::string capture_switch = "LUMVALE_DEMO_CAPTURE";
    EXPECT_EQ(lumvale::test::read_file(LUMVALE_UPDATER_EXE).find(capture_switch), std::string::npos);
    EXPECT_NE(lumvale::test::read_file(LUMVALE_DEMO_EXE).find(capture_switch), std::string::npos);
}

TEST_F(CommandLine, SelftestOutranksTheUninstallerName) {
    // The build's key set verifies its own self-test signature.
    for (const char* name : {"", "LUMVALE-UNINSTALLER", "lumvale-uninstaller.EXE"}) {
        SCOPED_TRACE(name);
        fs::path program = *name ? copy_as(name) : fs::path(LUMVALE_UPDATER_EXE);
        Outcome o = run(program, {"--selftest"});
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.err, "");
    }
}
