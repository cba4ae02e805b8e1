// Starting other programs. Arguments are always passed one by one; no shell
// ever sees them. Children never inherit our open files or handles other than
// the standard streams of a waited child.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumvale {

enum class ConsoleMode {
    Inherit,    // no special creation flags
    NoWindow,   // Windows: CREATE_NO_WINDOW (system commands, recovery)
    HiddenOwn,  // Windows: CREATE_NEW_CONSOLE shown with SW_HIDE (the patcher)
};

struct ProcessSpec {
    std::filesystem::path program;      // started by its full path
    std::vector<std::string> args;      // arguments after the program, UTF-8
    std::filesystem::path working_dir;  // empty: inherit ours
    ConsoleMode console = ConsoleMode::Inherit;
};

// Start and wait without a time limit; returns the exit code (on POSIX a
// child killed by a signal gives 128 + signal). Throws Error when the
// program cannot be started.
int run_and_wait(const ProcessSpec& spec);

// As run_and_wait, testing `cancel` every few milliseconds while the child
// runs: once it is set, the child is ended at once (killed, not asked) and
// the answer is empty.
std::optional<int> run_and_wait(const ProcessSpec& spec, const std::atomic<bool>& cancel);

// Start and return at once; the child outlives us and its standard streams
// are not ours. Throws Error when the program cannot be started.
void start_detached(const ProcessSpec& spec);

// Result of a system command whose output we read.
struct CommandResult {
    int exit_code = 0;
    std::string output;  // standard output, decoded as the command wrote it
};

// How an elevated start through the consent prompt ended.
enum class ElevatedStart { Started, Refused, Failed };

// An elevated start that was waited for: its exit code when it was started
// and its code could be read.
struct ElevatedRun {
    ElevatedStart start = ElevatedStart::Failed;
    std::optional<int> exit_code;
};

// Every system command (schtasks, a program's self-test), and every elevated
// start, goes through the current runner, so tests can record argument lists
// instead of running them. argv[0] is the command name, looked up on PATH,
// or a full path.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Throws Error when the command cannot be started.
    virtual CommandResult run(const std::vector<std::string>& argv) = 0;
    // Like run, with the output discarded, ended and failed with Error when it
    // has not finished within `timeout`. This default only calls run.
    virtual CommandResult run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
    // `program` with `parameters` (one command line, already quoted) started
    // elevated through the consent prompt (ShellExecute "runas"); not waited
    // for. Off Windows nothing is started (Failed).
    virtual ElevatedStart start_elevated(const std::filesystem::path& program, const std::string& parameters,
                                         const std::filesystem::path& working_dir);
    // As start_elevated, then waits for the elevated process to end.
    virtual ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& parameters,
                                     const std::filesystem::path& working_dir);
};

// The runner that really starts the commands (hidden, no window on Windows).
CommandRunner& system_command_runner();

// The runner in use; tests swap it with ScopedCommandRunner.
CommandRunner& command_runner();

class ScopedCommandRunner {
public:
    explicit ScopedCommandRunner(CommandRunner& runner);
    ~ScopedCommandRunner();
    ScopedCommandRunner(const ScopedCommandRunner&) = delete;
    ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

private:
    CommandRunner* previous_;
};

// Run a system command through the current runner.
CommandResult run_command(const std::vector<std::string>& argv);
CommandResult run_command_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// An elevated start through the current runner.
ElevatedStart start_elevated(const std::filesystem::path& program, const std::string& parameters,
                             const std::filesystem::path& working_dir);
ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& parameters,
                         const std::filesystem::path& working_dir);

// Process id of this process.
long current_process_id();

// Whether a process with this id runs (or cannot be told apart from one that
// does: an id that exists but is not ours to query counts as running).
bool process_exists(long pid);

// How many processors this process may run on: those of its affinity mask
// (on Windows, of its processor group), else those of the machine; at least 1.
unsigned usable_cores() noexcept;

}  // namespace lumvale
