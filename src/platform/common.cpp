/*
 * Holds the platform-neutral part of the layer: starting commands, describing exceptions to the
 * user and small file queries. The free functions that run or elevate a program all go through
 * command_runner(), so a ScopedCommandRunner redirects them together while it lives. Without one
 * they reach the system runner.
 */
#include "platform/platform.h"
#include "platform/process.h"

#include "platform/desktop.h"
#include "platform/fs.h"

#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "platform/error.h"

namespace lumvale {

namespace {
// Null selects the system runner. The pointer is not owned and has no lock, so it must not be
// swapped while another thread starts commands.
CommandRunner* g_runner = nullptr;

// Tells the program's own Russian messages from plain ASCII library texts. The cast matters where
// char is signed: a byte such as 0xD0 would be negative there and never reach 0x80.
bool has_non_ascii(const char* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return true;
    return false;
}
}  // namespace

std::string error_text(const std::exception& error) {
    if (dynamic_cast<const Error*>(&error)) return error.what();
    // Must come before the system_error test: filesystem_error derives from it, and the paths
    // would be missing from the text.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string text = "Ошибка при работе с файлами";
        if (!fs_error->path1().empty()) text += " " + path_to_utf8(fs_error->path1());
        if (!fs_error->path2().empty()) text += ", " + path_to_utf8(fs_error->path2());
        return text + ": " + fs_error->code().message();
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return "Системная ошибка: " + system->code().message();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "Недостаточно памяти";
    // A message of our own that is no Error still reads as it is.
    if (has_non_ascii(error.what())) return error.what();
    return std::string("Внутренняя ошибка программы: ") + error.what();
}

CommandRunner& command_runner() { return g_runner ? *g_runner : system_command_runner(); }

// Remembers the runner in force so that scopes can nest; they must end in reverse order of
// creation. The given runner has to outlive the scope.
ScopedCommandRunner::ScopedCommandRunner(CommandRunner& runner) : previous_(g_runner) { g_runner = &runner; }

ScopedCommandRunner::~ScopedCommandRunner() { g_runner = previous_; }

// The default ignores the time limit, so a runner that overrides only run() still works but may
// block for as long as the command takes.
CommandResult CommandRunner::run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds) {
    return run(argv);
}

ElevatedStart CommandRunner::start_elevated(const std::filesystem::path& program, const std::string& parameters,
                                            const std::filesystem::path& working_dir) {
    return shell_execute_elevated(program, parameters, working_dir);
}

ElevatedRun CommandRunner::run_elevated(const std::filesystem::path& program, const std::string& parameters,
                                        const std::filesystem::path& working_dir) {
    return shell_execute_elevated_and_wait(program, parameters, working_dir);
}

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    // Widening char by char is correct only because mode strings are plain ASCII. The path is
    // already wide and needs no conversion.
    const std::string narrow(mode);
    return ::_wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
    // The "e" flag, as in "rbe", asks the C library for close-on-exec, so a child process does not
    // inherit the open file.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

bool entry_exists(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as an entry.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec == std::errc::filename_too_long) return false;
    // A failed query, such as a denied permission, also answers true: only a definite "not found"
    // or a name too long to exist means there is nothing there.
    return status.type() != std::filesystem::file_type::not_found;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    FileStamp stamp;
    // Size and time come from two separate queries, and an error in either gives no stamp at all.
    // A folder gives none when its size query fails.
    stamp.size = std::filesystem::file_size(path, ec);
    if (!ec) stamp.mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return stamp;
}

CommandResult run_command(const std::vector<std::string>& argv) { return command_runner().run(argv); }

CommandResult run_command_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return command_runner().run_bounded(argv, timeout);
}

ElevatedStart start_elevated(const std::filesystem::path& program, const std::string& parameters,
                             const std::filesystem::path& working_dir) {
    return command_runner().start_elevated(program, parameters, working_dir);
}

ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& parameters,
                         const std::filesystem::path& working_dir) {
    return command_runner().run_elevated(program, parameters, working_dir);
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = resolve_path(path, error);
    // Turns the error code into an exception that carries the path, which error_text can then
    // show.
    if (error) throw std::filesystem::filesystem_error("resolve_path", path, error);
    return result;
}

}  // namespace lumvale
