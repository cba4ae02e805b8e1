/*
 * Keeps the program itself up to date, either by a full update or by a quick look that only leaves
 * a note. The full update finds a newer build, stages it under an optional speed cap and switches
 * to it. The quick look writes the found build's number to a pending note, which makes
 * program_check_due answer yes without regard to the time of the last check. A successful switch
 * removes the note, and so does note_program_check, which also stamps the time. The path of the
 * window's program is separate shared state behind a mutex.
 */
#include "engine/program_update.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "engine/self_switch.h"
#include "engine/self_update.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "release/build_statement.h"
#include "settings/product.h"
#include "settings/settings.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

// Zero in the inputs means "not given", and the number is then asked of the running program.
std::uint64_t running_build(const ProgramUpdateInputs& inputs) {
    return inputs.running_build != 0 ? inputs.running_build : running_program_build();
}

// Common to the full update and the quick look; the latter adds its own patience and deadline
// afterwards.
BuildCheck build_check(const ProgramUpdateInputs& inputs) {
    BuildCheck check;
    check.base_url = inputs.base_url;
    check.kind = BuildKind::Program;
    check.platform = running_program_platform();
    check.current = running_build(inputs);
    check.cancel = inputs.cancel;
    return check;
}

// Keeps the average speed under `cap` by pausing after a chunk; the cancel
// flag ends a pause at once.
ProgressCallback speed_limited(std::uint64_t cap, const std::atomic<bool>* cancel) {
    // Without a cap the callback is empty. Otherwise the clock starts here, when the callback is
    // made, so time spent before the first chunk also counts towards the average.
    if (cap == 0) return {};
    const auto start = std::chrono::steady_clock::now();
    return [cap, cancel, start](std::uint64_t done, std::uint64_t) {
        const auto elapsed = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        };
        // Sleeps in slices of 20 ms and looks at the flag between them. Cancelling only ends the
        // pause; stopping the transfer is left to the code that was given the same flag.
        while (speed_cap_pause(cap, done, elapsed()).count() > 0 && !(cancel && cancel->load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
}

// Gives 0 for a file that is missing, empty, not a number or too large for the type, which
// program_check_due takes as no check so far.
long long read_number(const fs::path& path) {
    std::ifstream in(path);
    long long value = 0;
    if (!(in >> value)) return 0;
    return value;
}

fs::path pending_note(const fs::path& game_dir) { return agent_dir(game_dir) / PROGRAM_PENDING_NAME; }

// Holds the path together with its lock, so that one thread may set it while another reads it.
struct WindowProgram {
    std::mutex mutex;
    fs::path running;
};
WindowProgram& window_program() {
    // A local static is created on first use, and the language makes that creation safe between
    // threads.
    static WindowProgram shared;
    return shared;
}

}  // namespace

void set_window_program_file(const fs::path& running) {
    std::lock_guard lock(window_program().mutex);
    window_program().running = running;
}

// Returns a copy made while the lock is held; a reference would let the caller read the path
// unguarded.
fs::path window_program_file() {
    std::lock_guard lock(window_program().mutex);
    return window_program().running;
}

// Works out when `done` bytes would be due at `cap` bytes per second and returns what is left
// until then, never less than zero. With cap 1000 and done 2500 the due time is 2 s plus 500 *
// 1000 / 1000 = 500 ms; after 1000 ms elapsed the pause is 1500 ms.
std::chrono::milliseconds speed_cap_pause(std::uint64_t cap, std::uint64_t done, std::chrono::milliseconds elapsed) {
    if (cap == 0) return std::chrono::milliseconds(0);
    // Whole seconds and the remainder are converted separately, because done * 1000 could overflow
    // for a huge `done`. The check below returns the largest duration before the seconds
    // themselves grow too large for milliseconds.
    const std::uint64_t seconds = done / cap;
    if (seconds >= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000 - 1))
        return std::chrono::milliseconds::max();
    const auto due = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + done % cap * 1000 / cap));
    return due > elapsed ? due - elapsed : std::chrono::milliseconds(0);
}

std::string program_updated_line(std::uint64_t build) {
    return "Программа обновлена до сборки " + std::to_string(build) + ".";
}

// Leaves the result empty when there is nothing newer, when the recorded copies already hold that
// build, or on cancellation. `updated_to` is set only after switch_program has returned, so a
// failed switch does not report a new build.
ProgramUpdateResult update_program_build(const ProgramUpdateInputs& inputs) noexcept {
    ProgramUpdateResult result;
    // An elevated run trusts nothing the user's account may write and
    // installs no program it has not verified itself: it leaves the program
    // to the user's own runs.
    if (inputs.elevated) return result;
    try {
        const std::optional<BuildStatement> newer = find_newer_build(build_check(inputs));
        if (!newer) return result;
        // Switched already by this process (or another one still running
        // the old build): its copies hold that build.
        const std::optional<BuildStatement> recorded = recorded_program_build(game_program_record(inputs.game_dir));
        if (recorded && recorded->build >= newer->build) return result;
        StageOptions options;
        options.cancel = inputs.cancel;
        options.progress = speed_limited(inputs.speed_cap, inputs.cancel);
        options.selftest = inputs.selftest;
        // The staged build is owned here and lives until the try block ends, so it outlasts the
        // switch that reads it.
        const std::unique_ptr<StagedBuild> staged = stage_verified_build(inputs.base_url, *newer, options);
        const SwitchOutcome outcome = switch_program(inputs.game_dir, *staged, inputs.platform, inputs.running);
        result.updated_to = newer->build;
        result.agent_replaced = outcome.agent_replaced;
        std::error_code ec;
        // The note has served its purpose once the switch is done; left in place, it would keep
        // program_check_due answering yes.
        fs::remove(pending_note(inputs.game_dir), ec);
        agent_log(inputs.game_dir, program_updated_line(newer->build), inputs.platform);
    } catch (const UpdateCancelled&) {
    } catch (const std::exception& error) {
        if (inputs.cancel && inputs.cancel->load()) return result;
        result.failure = std::string("Не удалось обновить программу: ") + error.what();
        agent_log(inputs.game_dir, result.failure, inputs.platform);
    } catch (...) {
        result.failure = "Не удалось обновить программу: неизвестная ошибка";
        agent_log(inputs.game_dir, result.failure, inputs.platform);
    }
    return result;
}

// Installs nothing: true means that a newer build was found and its number was written to the
// note. Any failure, a failed write of the note included, reads as false.
bool note_newer_program_build(const ProgramUpdateInputs& inputs, Deadline deadline) noexcept {
    if (inputs.elevated) return false;
    try {
        // The player turned the checks off: nothing is asked before a game start.
        if (checks_disabled()) return false;
        BuildCheck check = build_check(inputs);
        check.patience = Patience::Brief;
        check.deadline = deadline;
        const std::optional<BuildStatement> newer = find_newer_build(check);
        if (!newer) return false;
        write_file_atomically(pending_note(inputs.game_dir), std::to_string(newer->build) + "\n");
        return true;
    } catch (...) {
        return false;
    }
}

// The tests go by precedence: disabled checks win over a pending note, and the note wins over the
// clock. Only the note's existence counts here, not the number in it. With no note, a check is due
// once exactly PROGRAM_CHECK_INTERVAL has passed since the stored time; a failure reads as not
// due.
bool program_check_due(const fs::path& game_dir, Platform platform, long long now) noexcept {
    try {
        if (checks_disabled()) return false;
        std::error_code ec;
        if (fs::is_regular_file(pending_note(game_dir), ec)) return true;
        const long long last = read_number(agent_home(platform) / PROGRAM_CHECK_NAME);
        // The first day starts now: the window that installed the agent has
        // just looked. So does one whose time is ahead of the clock (set back since).
        if (last <= 0 || last > now) {
            fs::create_directories(agent_home(platform), ec);
            write_file_atomically(agent_home(platform) / PROGRAM_CHECK_NAME, std::to_string(now) + "\n");
            return false;
        }
        return now - last >= PROGRAM_CHECK_INTERVAL;
    } catch (...) {
        return false;
    }
}

// Resets both things program_check_due looks at, so it answers no until the interval passes or a
// new note appears. If the time cannot be written, the older one stays in force and the error is
// dropped.
void note_program_check(const fs::path& game_dir, Platform platform, long long now) noexcept {
    try {
        std::error_code ec;
        fs::remove(pending_note(game_dir), ec);
        fs::create_directories(agent_home(platform), ec);
        write_file_atomically(agent_home(platform) / PROGRAM_CHECK_NAME, std::to_string(now) + "\n");
    } catch (...) {
    }
}

}  // namespace lumvale
