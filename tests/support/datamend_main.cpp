// Stand-in for the external data-file patcher, for tests and the demo.
//
//   Datamend --data-path SRC --patcher-file DESC [--skip-timecheck] --output OUT
//
// Writes OUT as the bytes of SRC followed by the bytes of DESC (so a
// description holding "lumvale_translation_version" makes a translated file)
// and exits 0. The arguments must come in exactly this order.
//
// DATAMEND_SCRIPT names a file of whitespace-separated steps; each run takes
// the first step and writes the rest back. A step is [WAIT_MS:]CODE[!]:
// wait WAIT_MS milliseconds, then exit with CODE; the output is written only
// when CODE is 0 and there is no "!". An empty or missing script means "0".
// When DATAMEND_SCRIPT names a folder, each target has a script of its own
// there, named after the output's stem ("ch1" for ".../ch1.win"): targets
// patched at the same time then each follow their own steps. A script file
// shared by runs at the same time is taken under a lock (a folder beside it).
//
// DATAMEND_LOG names a file to which each run appends one line: its working
// folder and its arguments, separated by tabs (UTF-8).
//
// Arguments and variables are read as Unicode on Windows too (not through
// the ANSI code page), so game folders of any name work as with the real one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/args.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using lumvale::get_env;
using lumvale::path_from_utf8;
using lumvale::path_to_utf8;

namespace {

struct Step {
    int wait_ms = 0;
    int code = 0;
    bool write_output = true;
};

std::string read_all(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

// Holds "<script>.lock" (made in one step, a folder) while it lives; gives up
// waiting after 10 s so that a left-over lock cannot hang a test.
class ScriptLock {
public:
    explicit ScriptLock(const fs::path& script) : lock_(fs::path(script).concat(".lock")) {
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            if (fs::create_directory(lock_, error)) {
                held_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ScriptLock() {
        std::error_code error;
        if (held_) fs::remove(lock_, error);
    }
    ScriptLock(const ScriptLock&) = delete;
    ScriptLock& operator=(const ScriptLock&) = delete;

private:
    fs::path lock_;
    bool held_ = false;
};

Step next_step(const fs::path& output) {
    Step step;
    const auto variable = get_env("DATAMEND_SCRIPT");
    if (!variable || variable->empty()) return step;
    fs::path script = path_from_utf8(*variable);
    std::error_code type_error;
    if (fs::is_directory(script, type_error)) script /= output.stem();
    ScriptLock lock(script);
    bool ok = false;
    std::istringstream steps(read_all(script, ok));
    std::string token;
    if (!(steps >> token)) return step;
    std::string rest;
    for (std::string more; steps >> more;) rest += more + "\n";
    {
        fs::path temp = fs::path(script).concat(".tmp");
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << rest;
        out.close();
        fs::rename(temp, script);
    }
    if (auto colon = token.find(':'); colon != std::string::npos) {
        step.wait_ms = std::stoi(token.substr(0, colon));
        token = token.substr(colon + 1);
    }
    if (!token.empty() && token.back() == '!') {
        step.write_output = false;
        token.pop_back();
    }
    step.code = std::stoi(token);
    return step;
}

void log_run(const std::vector<std::string>& args) {
    const auto log = get_env("DATAMEND_LOG");
    if (!log || log->empty()) return;
    std::string line = path_to_utf8(fs::current_path());
    for (const std::string& arg : args) line += "\t" + arg;
    line += '\n';
    // Runs on several targets at once append whole lines, one at a time.
    const fs::path log_path = path_from_utf8(*log);
    ScriptLock lock(log_path);
    std::ofstream out(log_path, std::ios::binary | std::ios::app);
    out << line;
}

int usage() {
    std::cerr << "usage: Datamend --data-path SRC --patcher-file DESC [--skip-timecheck] --output OUT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = lumvale::process_arguments(argc, argv);
    log_run(args);
    const bool skip = args.size() == 7;
    if ((args.size() != 6 && !skip) || args[0] != "--data-path" || args[2] != "--patcher-file" ||
        (skip && args[4] != "--skip-timecheck") || args[skip ? 5 : 4] != "--output")
        return usage();
    const fs::path source = path_from_utf8(args[1]);
    const fs::path description = path_from_utf8(args[3]);
    const fs::path output = path_from_utf8(args[skip ? 6 : 5]);

    Step step = next_step(output);
    if (step.wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.wait_ms));
    if (step.code != 0 || !step.write_output) return step.code;

    bool source_ok = false;
    bool description_ok = false;
    std::string data = read_all(source, source_ok);
    std::string patch = read_all(description, description_ok);
    if (!source_ok || !description_ok) {
        std::cerr << "Datamend: cannot read input\n";
        return 3;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << data << patch;
    out.close();
    if (!out) {
        std::cerr << "Datamend: cannot write " << path_to_utf8(output) << "\n";
        return 4;
    }
    return 0;
}
