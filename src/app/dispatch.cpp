// Choosing the role: options first, then the own file name, in a fixed order.
#include "app/app.h"
#include "app/roles.h"

#include <cstdio>
#include <system_error>

#include "agent/failure_log.h"
#include "agent/task.h"
#include "engine/failure_report.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/interactive.h"
#include "platform/self_image.h"
#include "platform/utf8.h"
#include "release/key_chain.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path app_dir() { return running_executable().parent_path(); }

std::string executable_name() { return ascii_lower(path_to_utf8(running_executable().filename())); }

fs::path resolve_game_dir(const std::string& install_dir, const fs::path& exe_dir) {
    if (install_dir.empty()) return exe_dir;
    fs::path path = absolute_path(path_from_utf8(install_dir));
    std::error_code ec;
    fs::path resolved = resolve_path(path, ec);
    // An unreadable part of the path stops the resolution, not the program.
    if (ec) resolved = path.lexically_normal();
    // "game/" and "game" are the same folder (and must give the same folder digest).
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

fs::path resolve_game_dir(const Options& options) {
    return options.install_dir.empty() ? app_dir() : resolve_game_dir(options.install_dir, fs::path());
}

int dispatch(const Options& options, const fs::path& game_dir, const std::string& own_name, Roles& roles) {
    // Services: they never take the guard.
    if (options.selftest) return roles.selftest() ? 0 : 1;
    if (options.uninstall || own_name == UNINSTALLER_EXE_NAME || own_name == UNINSTALLER_NAME)
        return roles.uninstaller(game_dir);
    if (options.watch) return roles.watch(options.interval, game_dir, options.base_url);
    if (options.install_agent) return roles.install_agent(game_dir);
    if (options.remove_agent) return roles.remove_agent(game_dir);
    if (options.check) {
        try {
            roles.check(options.versions_url);
            return 0;
        } catch (const std::exception& error) {
            // No button to press here: the reason and its details.
            FailureReport report = describe_failure(error);
            report.advice.clear();
            report_service_failure(game_dir, "--check", failure_text(report));
            return 1;
        } catch (...) {
            report_service_failure(game_dir, "--check", "неизвестная ошибка");
            return 1;
        }
    }
    if (options.consume_request) return roles.consume_request() ? 10 : 0;

    // Interactive roles.
    try {
        roles.set_app_user_model_id();
    } catch (...) {
    }
    if (roles.take_guard()) {
        roles.close_guard();
        roles.show_running_instance();
        return 0;
    }
    try {
        int code;
        if (own_name == WRAPPER_EXE_NAME) {
            code = roles.game_wrapper(options, game_dir);
        } else if (options.recover) {
            code = roles.recovery(options, game_dir);
        } else {
            if (options.patch) roles.consume_request();  // cleared; the update runs either way
            // An archive on disk is installed at once, as --patch does.
            code = roles.window(options, game_dir, options.wrapper, options.patch || !options.offline_archive.empty());
        }
        roles.close_guard();
        return code;
    } catch (...) {
        roles.close_guard();
        throw;
    }
}

void report_service_failure(const fs::path& game_dir, const std::string& service, const std::string& reason) {
    std::fprintf(stderr, "lumvale-updater: ошибка: %s\n", reason.c_str());
    std::fflush(stderr);
    log_failure(game_dir, service + ": " + reason);
}

KeySource release_key_source(const Options& options, bool admin) {
    KeySource source{keys_url(options.base_url), std::nullopt};
    // A twin (told of another user's files) or an administrator trusts only
    // what it verified itself.
    if (admin || !options.agent_home.empty()) return source;
    try {
        source.cache_file = updater_ini_path().parent_path() / KEY_CACHE_NAME;
    } catch (...) {
    }
    return source;
}

int run_main(int argc, char** argv) {
    // Whatever this process loads from now on comes from the system folder,
    // never from the folder the executable lies in.
    restrict_dll_search();
    // The program's own image, held from now on: what it copies of itself
    // later is this image, whatever is put at its path meanwhile.
    open_self_image();
    Options options = parse_args(argc, argv);
    // The services print their reasons; on Windows to the console they were started from.
    if (options.check || options.install_agent || options.remove_agent || options.selftest) attach_parent_console();
    // An elevated twin works on the invoking user's files, not on those of
    // the account it was elevated to; a settings file it is told of is never
    // read or written through a link.
    if (!options.ini_path.empty() && is_link(path_from_utf8(options.ini_path))) {
        std::fprintf(stderr, "lumvale-updater: ошибка: файл настроек %s является ссылкой\n", options.ini_path.c_str());
        return 1;
    }
    if (!options.ini_path.empty()) {
        set_env(INI_PATH_ENV, options.ini_path);
        refuse_linked_settings_file();  // nor later, when a link may have been put there
    }
    // An elevated twin writes nothing in the user's folders: the user's run
    // that started it writes what it hands back.
    const RunAs run = run_as(options);
    if (run == RunAs::ElevatedTwin) hold_settings_writes();
    if (!options.agent_home.empty()) set_agent_home(path_from_utf8(options.agent_home));
    bool admin = true;
    try {
        admin = is_user_admin();
    } catch (...) {
    }
    set_key_source(release_key_source(options, admin));
    const std::unique_ptr<Roles> system = system_roles(run);
    Roles& roles = *system;
    std::string message;
    try {
        return dispatch(options, resolve_game_dir(options), executable_name(), roles);
    } catch (const std::exception& e) {
        message = error_text(e);
    } catch (...) {
        message = "неизвестная ошибка";
    }
    roles.close_guard();
    std::fprintf(stderr, "lumvale-updater: ошибка: %s\n", message.c_str());
    std::fflush(stderr);
    // No role handled it: kept for the team as well.
    try {
        log_failure(resolve_game_dir(options), "Сбой программы: " + message);
    } catch (...) {
    }
    return 1;
}

}  // namespace lumvale
