#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace lumvale::test {

int wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
              const ChildOptions& options) {
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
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

}  // namespace lumvale::test
