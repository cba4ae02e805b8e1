/*
 * Starts child processes with fork and exec on POSIX systems and collects how they ended.
 * run_child prepares the arguments, forks and hands the pid to wait_for_child, while ChildProcess
 * keeps its pid so that a test can watch or kill the child between its start and its end. The
 * waits poll waitpid with WNOHANG against a steady-clock deadline, so a child that hangs does not
 * block them. Once a child has been reaped, its pid must not be used again.
 */
#ifndef _WIN32
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumvale::test {

int wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG answers 0 while the child still runs, so the loop goes on to the deadline check
        // and the sleep; a call cut short by a signal (EINTR) is tried again the same way.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid failed for " << pid;
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child " << pid << " did not end within " << limit.count() << " ms";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by signal 9 gives 128 + 9 = 137, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_path(pid_t pid, const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
        // This reaps the child and drops its status, so the caller must not wait for the pid
        // again. When the time limit is what ends the loop, the child is still there to be waited
        // for.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

int run_child(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of storage, which must not grow or change from here on.
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // These strings are made before the fork because allocating memory in the child is not
    // async-signal-safe.
    const std::string folder = options.working_dir.string();
    const std::string out = options.out.string();
    const std::string err = options.err.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        auto redirect = [](const char* file, int flags, int fd) {
            const int opened = ::open(file, flags, 0644);
            return opened >= 0 && ::dup2(opened, fd) >= 0;
        };
        // The folder changes first, so relative output paths and a relative program path are
        // resolved inside it. The codes 126 (folder), 125 (redirection) and 127 (exec) reach the
        // caller like any exit code of the program.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        if (!redirect("/dev/null", O_RDONLY, 0)) ::_exit(125);
        if (!out.empty() && !redirect(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1)) ::_exit(125);
        if (!err.empty() && !redirect(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2)) ::_exit(125);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    return wait_for_child(pid, options.limit);
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const std::string& argv0,
                           const std::function<void()>& in_child) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Split at the first '=', since a value may hold more of them: "A=b=c" becomes A with the
        // value "b=c".
        const auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    // argv0 changes just the name the program sees for itself; execve still loads the file at
    // path.
    std::vector<std::string> argv_text = {argv0.empty() ? program.string() : argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string path = program.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (in_child) in_child();
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // wait sets pid_ to -1 once it has reaped the child, so a pid the system may have reused is
    // not signalled here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Every look costs the test a wakeup: a finer poll burns a core's share
// while the child runs. Kill points hold the child (step points), so none
// needs a finer look.
constexpr auto POLL = std::chrono::milliseconds(2);

ChildEnd ChildProcess::wait(std::chrono::milliseconds limit, const std::function<bool()>& kill_when) {
    ChildEnd end;
    // A second call, after the child was reaped, gets the default ChildEnd with exit_code -1.
    if (pid_ <= 0) return end;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        const bool over = std::chrono::steady_clock::now() > deadline;
        // Past the limit kill_when is not asked any more, and timed_out tells the two reasons for
        // a kill apart.
        if (over || (kill_when && kill_when())) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            end.killed = true;
            end.timed_out = over;
            break;
        }
        std::this_thread::sleep_for(POLL);
    }
    pid_ = -1;
    // A child ended by a signal, such as the SIGKILL above, keeps exit_code -1.
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    return end;
}

}  // namespace lumvale::test
#endif
