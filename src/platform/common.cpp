/*
 * Gives the platform layer its error wording, its single way to run commands and a few file
 * queries. The free command functions all go through command_runner(), which picks the runner a
 * ScopedCommandRunner has put in g_runner, or the system's when there is none; the base class then
 * supplies defaults for bounded and elevated runs. Errors are worded by exception type first, and
 * those that carry a code are handed on to error_code_text.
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
// Not owned: the runner must outlive the scope that set it. Null means the system's runner.
CommandRunner* g_runner = nullptr;

// Without the cast, bytes from 0x80 up would be negative where char is signed, and the comparison
// would never hold.
bool has_non_ascii(const char* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return true;
    return false;
}
}  // namespace

const char* line_separator(Platform platform) { return platform == Platform::Windows ? "\r\n" : "\n"; }

// The order of the tests matters: filesystem_error derives from system_error, so testing the base
// first would lose the paths. The text of an Error is shown unchanged, before any other rule
// applies.
std::string error_text(const std::exception& error) {
    if (dynamic_cast<const Error*>(&error)) return error.what();
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string text = "Ошибка при работе с файлами";
        // Either path may be empty, since the exception can be built with none, one or two of
        // them.
        if (!fs_error->path1().empty()) text += " " + path_to_utf8(fs_error->path1());
        if (!fs_error->path2().empty()) text += ", " + path_to_utf8(fs_error->path2());
        return text + ": " + error_code_text(fs_error->code());
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return "Системная ошибка: " + error_code_text(system->code());
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "Недостаточно памяти";
    // A message of our own that is no Error still reads as it is.
    if (has_non_ascii(error.what())) return error.what();
    // Only messages made wholly of ASCII get here; the prefix gives them a readable context.
    return std::string("Внутренняя ошибка программы: ") + error.what();
}

// Tries the most exact source first: the raw Windows number, then the portable condition, and last
// the number with the system's own message. A full disk thus reads the same whether it comes as
// Windows code 112 or as no_space_on_device.
std::string error_code_text(const std::error_code& code) {
#if defined(_WIN32)
    // Windows' own codes, where the C++ library reports them as they are.
    if (code.category() == std::system_category()) {
        switch (code.value()) {
            case 2: return "файл не найден";                                  // ERROR_FILE_NOT_FOUND
            case 3: return "путь не найден";                                  // ERROR_PATH_NOT_FOUND
            case 5: return "нет доступа";                                     // ERROR_ACCESS_DENIED
            case 19: return "диск защищён от записи";                         // ERROR_WRITE_PROTECT
            case 21: return "устройство не готово";                           // ERROR_NOT_READY
            case 32:                                                          // ERROR_SHARING_VIOLATION
            case 33: return "файл занят другой программой";                   // ERROR_LOCK_VIOLATION
            case 39:                                                          // ERROR_HANDLE_DISK_FULL
            case 112: return "на диске нет места";                            // ERROR_DISK_FULL
            case 80:                                                          // ERROR_FILE_EXISTS
            case 183: return "файл или папка с таким именем уже существует";  // ERROR_ALREADY_EXISTS
            case 123: return "недопустимое имя файла или папки";              // ERROR_INVALID_NAME
            case 145: return "папка не пуста";                                // ERROR_DIR_NOT_EMPTY
            case 206: return "слишком длинный путь";                          // ERROR_FILENAME_EXCED_RANGE
            case 267: return "это не папка";                                  // ERROR_DIRECTORY
            case 1920: return "нет доступа к файлу";                          // ERROR_CANT_ACCESS_FILE
            // Not final: an unlisted Windows code goes on to the portable mapping below.
            default: break;
        }
    }
#endif
    // Maps a system's own code to its portable equivalent. A code without one keeps its own
    // category, fails the next test and reaches the numbered fallback.
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() == std::generic_category()) {
        switch (static_cast<std::errc>(condition.value())) {
            case std::errc::no_such_file_or_directory: return "файл или папка не найдены";
            case std::errc::permission_denied:
            case std::errc::operation_not_permitted: return "нет доступа";
            case std::errc::not_a_directory: return "это не папка";
            case std::errc::is_a_directory: return "это папка, а не файл";
            case std::errc::file_exists: return "файл или папка с таким именем уже существует";
            case std::errc::no_space_on_device: return "на диске нет места";
            case std::errc::read_only_file_system: return "диск защищён от записи";
            case std::errc::device_or_resource_busy:
            case std::errc::text_file_busy: return "файл занят другой программой";
            case std::errc::filename_too_long: return "слишком длинный путь";
            case std::errc::directory_not_empty: return "папка не пуста";
            case std::errc::too_many_symbolic_link_levels: return "слишком много ссылок в пути";
            case std::errc::io_error: return "ошибка чтения или записи диска";
            case std::errc::cross_device_link: return "файл лежит на другом диске";
            case std::errc::invalid_argument: return "недопустимое имя или путь";
            case std::errc::no_such_device:
            case std::errc::no_such_device_or_address: return "устройство не найдено";
            case std::errc::not_enough_memory: return "недостаточно памяти";
            case std::errc::too_many_files_open:
            case std::errc::too_many_files_open_in_system: return "открыто слишком много файлов";
            case std::errc::file_too_large: return "файл слишком большой";
            case std::errc::resource_unavailable_try_again: return "ресурс временно недоступен";
            default: break;
        }
    }
    // The number is kept so that the error can be looked up even if the message says little.
    return "системная ошибка " + std::to_string(code.value()) + ": " + code.message();
}

// Looked up on every call, so a changed runner takes effect from the next command on.
CommandRunner& command_runner() { return g_runner ? *g_runner : system_command_runner(); }

// Remembering the previous runner lets scopes nest: an inner one gives the outer runner back when
// it ends. Scopes must therefore end in the reverse order of their start.
ScopedCommandRunner::ScopedCommandRunner(CommandRunner& runner) : previous_(g_runner) { g_runner = &runner; }

ScopedCommandRunner::~ScopedCommandRunner() { g_runner = previous_; }

// This default ignores the time limit and takes as long as run() does; a runner that must honour
// the limit has to override it.
CommandResult CommandRunner::run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds) {
    return run(argv);
}

// Goes to the shell directly and not through run(), so replacing run() alone does not catch
// elevated starts.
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
    // Widened char by char, which is right only for ASCII modes such as "rb".
    const std::string narrow(mode);
    return ::_wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
    // The added "e" (so "rb" becomes "rbe") marks the descriptor close-on-exec, so that programs
    // started meanwhile do not inherit the open file.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// existing. An entry that cannot be examined, for lack of access for instance, counts as existing
// too: only a definite "not found" gives false.
bool entry_exists(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    // A name too long for the file system cannot exist there, yet its status is not "not_found",
    // so the last line would report it as present.
    if (ec == std::errc::filename_too_long) return false;
    return status.type() != std::filesystem::file_type::not_found;
}

// Gives both values or none. The two are read by separate calls, each following links.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = std::filesystem::file_size(path, ec);
    // Asked only after the size was read: a successful call clears ec and would hide the earlier
    // failure.
    if (!ec) stamp.mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return stamp;
}

CommandResult run_command(const std::vector<std::string>& argv) { return command_runner().run(argv); }

// How strictly the limit is kept is up to the current runner.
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
    // The path goes into the exception as path1, from which error_text names it to the user; the
    // "resolve_path" label does not appear in that text.
    if (error) throw std::filesystem::filesystem_error("resolve_path", path, error);
    return result;
}

}  // namespace lumvale
