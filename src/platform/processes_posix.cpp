// Processes of this user on Linux (/proc) and macOS (libproc).
#include "platform/processes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#endif

namespace fs = std::filesystem;

namespace lumvale {

namespace {

constexpr std::chrono::milliseconds POLL{20};

// The wanted images as the kernel names them: absolute, links resolved.
std::vector<std::string> normalised(const std::vector<fs::path>& images) {
    std::vector<std::string> result;
    for (const fs::path& image : images) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(image, ec), ec);
        result.push_back(ec ? image.lexically_normal().string() : resolved.string());
    }
    return result;
}

#if defined(__APPLE__)

// Executable of `pid` when it belongs to this user; empty otherwise (also
// for a process that has ended and waits to be reaped).
std::string image_of(pid_t pid) {
    struct proc_bsdinfo info {};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) != PROC_PIDTBSDINFO_SIZE) return {};
    if (info.pbi_uid != ::geteuid() || info.pbi_status == SZOMB) return {};
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    int length = ::proc_pidpath(pid, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool belongs_to_user(pid_t) { return true; }  // image_of has looked at the owner

std::vector<pid_t> all_pids() {
    int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0) return {};
    std::vector<pid_t> pids(static_cast<size_t>(count) + 64);
    count = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    pids.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return pids;
}

#else

// Executable of `pid`, whoever owns it; empty for a process that has ended
// (a zombie has no executable link any more) or that may not be looked at.
std::string image_of(pid_t pid) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(link, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool belongs_to_user(pid_t pid) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(pid));
    struct stat st {};
    return ::stat(dir, &st) == 0 && st.st_uid == ::geteuid();
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end == '\0' && pid > 0 && pid <= INT_MAX) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

#endif

bool runs_one_of(pid_t pid, const std::vector<std::string>& wanted) {
    // The image first: nearly every process fails there, so only a match
    // costs the look at its owner (the watch agent asks every few seconds).
    const std::string image = image_of(pid);
    return !image.empty() && std::find(wanted.begin(), wanted.end(), image) != wanted.end() && belongs_to_user(pid);
}

}  // namespace

std::vector<long> find_processes(const std::vector<fs::path>& images) {
    std::vector<long> found;
    try {
        const std::vector<std::string> wanted = normalised(images);
        const pid_t self = ::getpid();
        for (pid_t pid : all_pids())
            if (pid != self && runs_one_of(pid, wanted)) found.push_back(pid);
    } catch (...) {
        // Out of memory while listing: nothing found this time.
    }
    return found;
}

bool stop_process(long pid, const std::vector<fs::path>& images, std::chrono::milliseconds timeout) {
    try {
        const std::vector<std::string> wanted = normalised(images);
        const pid_t target = static_cast<pid_t>(pid);
        if (pid <= 0 || target == ::getpid() || !runs_one_of(target, wanted)) return true;
        if (::kill(target, SIGTERM) != 0) return errno == ESRCH;
        const auto start = std::chrono::steady_clock::now();
        bool forced = false;
        for (;;) {
            if (!runs_one_of(target, wanted)) return true;
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= timeout) return false;
            if (!forced && waited >= timeout / 2) {
                ::kill(target, SIGKILL);
                forced = true;
            }
            std::this_thread::sleep_for(POLL);
        }
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
