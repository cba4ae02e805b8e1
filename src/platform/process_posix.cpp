// Child processes on POSIX systems: fork and exec, waits, detached starts.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/posix_util.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumvale {

using posix::fail_errno;

namespace {

// Close every descriptor from `low` up, except `keep`.
void close_fds_from(int low, int keep) {
#if defined(__linux__)
    bool ok =
        keep <= low || ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(keep - 1), 0U) == 0;
    if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
#endif
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = low; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(const ProcessSpec& spec) {
        storage.push_back(spec.program.string());
        storage.insert(storage.end(), spec.args.begin(), spec.args.end());
        for (auto& arg : storage) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
    }
};

// Whether the child leaves this process's session, its standard streams on
// /dev/null (Detached), or stays beside it (Attached).
enum class Session { Attached, Detached };
// Whether a program name without a folder is looked for on PATH (system
// commands) or taken as given (programs named by their path).
enum class Lookup { AsGiven, SearchPath };

// Fork a child that runs `spec`; exec failures come back through a
// close-on-exec pipe. `out_fd` (>= 0) becomes its stdout.
// Returns the child's pid, or -1 with the error number in `error`.
pid_t spawn_raw(const ProcessSpec& spec, Session session, int out_fd, Lookup lookup, int& error) {
    Argv argv(spec);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    std::string dir = spec.working_dir.string();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return -1;
    }
    if (pid == 0) {
        auto child_fail = [&](int code) {
            ssize_t ignored = ::write(error_pipe[1], &code, sizeof code);
            (void)ignored;
            ::_exit(127);
        };
        if (session == Session::Detached) {
            ::setsid();
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
        }
        if (out_fd >= 0) {
            ::dup2(out_fd, 1);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) child_fail(errno);
        // Nothing of ours survives but the standard streams and the error pipe,
        // which closes itself on exec.
        close_fds_from(3, error_pipe[1]);
        if (lookup == Lookup::SearchPath) ::execvp(argv.pointers[0], argv.pointers.data());
        else ::execv(argv.pointers[0], argv.pointers.data());
        child_fail(errno);
    }
    ::close(error_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(error_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = child_errno;
        return -1;
    }
    return pid;
}

pid_t spawn(const ProcessSpec& spec, Session session, int out_fd, Lookup lookup) {
    int error = 0;
    pid_t pid = spawn_raw(spec, session, out_fd, lookup, error);
    if (pid < 0) throw Error(system_error_text("Не удалось запустить", spec.program, error));
    return pid;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
    }
    return exit_code_of(status);
}

class PosixCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("Не удалось запустить", spec.program);
        pid_t pid;
        try {
            pid = spawn(spec, Session::Attached, out_pipe[1], Lookup::SearchPath);
        } catch (...) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            throw;
        }
        ::close(out_pipe[1]);
        CommandResult result;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            result.output.append(buffer, static_cast<size_t>(got));
        }
        ::close(out_pipe[0]);
        result.exit_code = wait_exit_code(pid);
        return result;
    }

    CommandResult run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        if (argv.empty()) throw Error("Пустая команда");
        ProcessSpec spec;
        spec.program = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid;
        try {
            pid = spawn(spec, Session::Attached, null_fd, Lookup::SearchPath);
        } catch (...) {
            if (null_fd >= 0) ::close(null_fd);
            throw;
        }
        if (null_fd >= 0) ::close(null_fd);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                if (WIFEXITED(status)) return {WEXITSTATUS(status), ""};
                if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), ""};
                continue;
            }
            if (done < 0 && errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                wait_exit_code(pid);
                throw Error(path_to_utf8(spec.program) + " не завершился за " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " с");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

}  // namespace

int run_and_wait(const ProcessSpec& spec) {
    return wait_exit_code(spawn(spec, Session::Attached, -1, Lookup::AsGiven));
}

std::optional<int> run_and_wait(const ProcessSpec& spec, const std::atomic<bool>& cancel) {
    const pid_t pid = spawn(spec, Session::Attached, -1, Lookup::AsGiven);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_code_of(status);
        if (done < 0 && errno != EINTR) throw Error(std::string("waitpid: ") + std::strerror(errno));
        if (cancel.load()) {
            ::kill(pid, SIGKILL);
            wait_exit_code(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void start_detached(const ProcessSpec& spec) {
    // Double fork: the grandchild is re-parented and never becomes our zombie.
    ProcessSpec copy = spec;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) fail_errno("Не удалось запустить", spec.program);
    pid_t middle = ::fork();
    if (middle < 0) {
        int saved = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        throw Error(system_error_text("Не удалось запустить", spec.program, saved));
    }
    if (middle == 0) {
        ::close(ready[0]);
        int code = 0;
        if (spawn_raw(copy, Session::Detached, -1, Lookup::AsGiven, code) >= 0) code = 0;
        ssize_t ignored = ::write(ready[1], &code, sizeof code);
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    int code = 0;
    ssize_t got;
    do {
        got = ::read(ready[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    wait_exit_code(middle);
    if (got != static_cast<ssize_t>(sizeof code)) code = ECHILD;
    if (code != 0) throw Error(system_error_text("Не удалось запустить", spec.program, code));
}

CommandRunner& system_command_runner() {
    static PosixCommandRunner runner;
    return runner;
}

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

unsigned usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lumvale
