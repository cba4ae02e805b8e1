// A command runner for tests: records every system command and every pause,
// in order, instead of running anything.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace lumvale::test {

struct CommandRecorder : CommandRunner {
    using Argv = std::vector<std::string>;

    // What a command "did" when `respond` is not set.
    explicit CommandRecorder(CommandResult otherwise = {1, ""}) : otherwise(std::move(otherwise)) {}

    CommandResult run(const Argv& argv) override {
        events.push_back(argv);
        return respond ? respond(argv) : otherwise;
    }

    // Recorded as {"runas", program, parameters, working folder}.
    ElevatedStart start_elevated(const std::filesystem::path& program, const std::string& parameters,
                                 const std::filesystem::path& working_dir) override {
        events.push_back({"runas", program.string(), parameters, working_dir.string()});
        return elevation;
    }

    // Recorded as {"runas-wait", program, parameters, working folder}; the
    // elevated process "ends" with `elevated_exit` when it "started".
    ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& parameters,
                             const std::filesystem::path& working_dir) override {
        events.push_back({"runas-wait", program.string(), parameters, working_dir.string()});
        ElevatedRun run;
        run.start = elevation;
        if (elevation == ElevatedStart::Started) run.exit_code = elevated_exit;
        return run;
    }

    // A pause function that records {"pause", milliseconds} and runs `on_pause`.
    std::function<void(std::chrono::milliseconds)> pause() {
        return [this](std::chrono::milliseconds duration) {
            events.push_back({"pause", std::to_string(duration.count())});
            if (on_pause) on_pause();
        };
    }

    std::vector<Argv> events;
    std::function<CommandResult(const Argv&)> respond;
    std::function<void()> on_pause;
    CommandResult otherwise;
    ElevatedStart elevation = ElevatedStart::Started;
    int elevated_exit = 0;
};

}  // namespace lumvale::test
