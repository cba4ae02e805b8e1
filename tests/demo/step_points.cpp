// Named points at which the demo build stops or waits, so that tests can cut
// an update or an uninstall off exactly there, or play the game's store there:
//
//   LUMVALE_DEMO_KILL_AT=POINT   the process ends at once (SIGKILL on POSIX),
//                                as a power cut would, the first time it
//                                reaches POINT
//   LUMVALE_DEMO_HOLD_AT=POINT   at POINT the process creates the file that
//   LUMVALE_DEMO_HOLD_FILE=FILE  FILE names and waits (a minute at most) until
//                                it is gone, then goes on
//
// POINT is a step of patching/step_hook.h: a file step ("install:ch1:staged")
// or an update run's stage ("stage:build").
#include "step_points.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "patching/step_hook.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace demo {

namespace {

constexpr auto HOLD_LIMIT = std::chrono::minutes(1);

struct Settings {
    std::optional<std::string> kill = get_env("LUMVALE_DEMO_KILL_AT");
    std::optional<std::string> hold = get_env("LUMVALE_DEMO_HOLD_AT");
    std::optional<std::string> hold_file = get_env("LUMVALE_DEMO_HOLD_FILE");
};

const Settings& settings() {
    static const Settings read;
    return read;
}

[[noreturn]] void die() {
#ifdef _WIN32
    std::_Exit(137);
#else
    std::raise(SIGKILL);
    std::_Exit(137);
#endif
}

void hold_here() {
    const std::optional<std::string>& file = settings().hold_file;
    if (!file || file->empty()) return;
    const fs::path path = path_from_utf8(*file);
    { std::ofstream(path) << "held\n"; }
    const auto deadline = std::chrono::steady_clock::now() + HOLD_LIMIT;
    std::error_code ec;
    while (fs::exists(path, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void point_reached(std::string_view point) {
    if (settings().kill && *settings().kill == point) die();
    if (settings().hold && *settings().hold == point) hold_here();
}

}  // namespace demo

namespace {

// The demo build's step observer, in place before main runs.
[[maybe_unused]] const bool observer_set = [] {
    set_step_observer([](std::string_view step) {
        demo::point_reached(step);
        constexpr std::string_view prefix = "stage:";
        if (step.substr(0, prefix.size()) == prefix) demo::stage_reached(step.substr(prefix.size()));
    });
    return true;
}();

}  // namespace

}  // namespace lumvale
