// The processes of this user, found in-process (no listing command): /proc on
// Linux, proc_pidpath on macOS, a Toolhelp snapshot on Windows. A process is
// matched by the full path of its executable file, so a program of the same
// name in another folder, or another user's, is never touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace lumvale {

// Ids of the processes whose executable is one of `images` (full paths,
// compared without regard to letter case on Windows), among the processes of
// this Windows session (elsewhere: of this user). This process is never
// listed. Never fails: a process that cannot be inspected is skipped.
std::vector<long> find_processes(const std::vector<std::filesystem::path>& images);

// Ends process `pid` when it still runs one of `images` (Windows: terminated;
// elsewhere SIGTERM, then SIGKILL after half of `timeout`) and waits up to
// `timeout` for it to go. True when it is gone or no longer runs one of them.
// Never fails.
bool stop_process(long pid, const std::vector<std::filesystem::path>& images, std::chrono::milliseconds timeout);

}  // namespace lumvale
