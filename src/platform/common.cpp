#include "platform/platform.h"
#include "platform/process.h"

namespace lumvale {

namespace {
CommandRunner* g_runner = nullptr;
}

CommandRunner& command_runner() { return g_runner ? *g_runner : system_command_runner(); }

ScopedCommandRunner::ScopedCommandRunner(CommandRunner& runner) : previous_(g_runner) { g_runner = &runner; }

ScopedCommandRunner::~ScopedCommandRunner() { g_runner = previous_; }

CommandResult run_command(const std::vector<std::string>& argv) { return command_runner().run(argv); }

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = resolve_path(path, error);
    if (error) throw std::filesystem::filesystem_error("resolve_path", path, error);
    return result;
}

}  // namespace lumvale
