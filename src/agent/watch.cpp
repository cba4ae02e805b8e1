#include "agent/watch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <vector>

#include "agent/agent_files.h"
#include "agent/self_delete.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "app/app.h"
#include "patching/layout.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

fs::path executable_or_running(const fs::path& executable) {
    return executable.empty() ? running_executable() : executable;
}

}  // namespace

int watch_interval(int interval) { return std::max(WATCH_MIN_INTERVAL, interval); }

std::string watch_mutex_name(const fs::path& game_dir) { return WATCH_MUTEX_PREFIX + folder_digest(game_dir); }

int run_watch(const Options& args, const fs::path& game_dir, Platform platform, const WatchHooks& hooks) {
    if (platform == Platform::Windows) {
        // Held until the process ends: one agent per game folder and logon.
        NamedMutexResult mutex = create_named_mutex(watch_mutex_name(game_dir));
        if (mutex.already_exists) {
            close_named_mutex(mutex.handle);
            return 0;
        }
    }
    const int interval = watch_interval(args.interval);
    agent_log(game_dir,
              "Служба Lumvale запущена (интервал " + std::to_string(interval) + "с, папка " +
                  path_to_utf8(game_dir) + ")",
              platform);

    int missing = 0;
    for (;;) {
        try {
            if (!game_present(game_dir, platform)) {
                if (++missing >= WATCH_MISSING_LIMIT) {
                    agent_log(game_dir, "Игра не найдена — служба удаляет себя", platform);
                    uninstall_agent_self(game_dir, platform, hooks.executable);
                    return 0;
                }
            } else {
                missing = 0;
                watch_once(game_dir, platform, hooks);
            }
        } catch (const std::exception& error) {
            agent_log(game_dir, std::string("Сбой цикла: ") + error.what(), platform);
        } catch (...) {
            agent_log(game_dir, "Сбой цикла: неизвестная ошибка", platform);
        }
        if (hooks.keep_running && !hooks.keep_running()) return 0;
        hooks.pause(std::chrono::seconds(interval));
    }
}

void watch_once(const fs::path& game_dir, Platform platform, const WatchHooks& hooks) {
    if (updater_ui_running(platform)) return;
    if (!is_game_running(platform)) return;

    const std::optional<bool> translated = root_is_translated(game_dir, platform);
    if (!translated) return;  // the root target is missing or unreadable: no answer
    if (*translated) {
        const bool matches = hooks.executable.empty() ? launcher_matches_agent(game_dir, platform)
                                                      : launcher_matches(game_dir, hooks.executable, platform);
        if (matches) return;
    }

    agent_log(game_dir, "Обнаружен сброс перевода или лаунчера после обновления игры", platform);
    kill_game(platform);
    hooks.pause(WATCH_KILL_SETTLE);
    agent_log(game_dir, "Открываю мастер восстановления перевода", platform);
    launch_recovery(game_dir, hooks.executable);
}

bool updater_ui_running(Platform platform) noexcept {
    if (platform != Platform::Windows) return false;
    try {
        return named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME);
    } catch (...) {
        return false;
    }
}

bool is_game_running(Platform platform) {
    for (const std::string& name : game_process_names(platform)) {
        CommandResult result;
        try {
            if (platform == Platform::Windows)
                result = run_command({"tasklist", "/FI", "IMAGENAME eq " + name, "/NH"});
            else
                result = run_command({"pgrep", "-x", name});
        } catch (const std::exception&) {
            continue;  // a listing that cannot be run says nothing about the game
        }
        if (platform == Platform::Windows) {
            // tasklist answers 0 even when nothing matched; its text tells.
            if (ascii_lower(result.output).find(ascii_lower(name)) != std::string::npos) return true;
        } else if (result.exit_code == 0) {
            return true;
        }
    }
    return false;
}

void kill_game(Platform platform) {
    for (const std::string& name : game_process_names(platform)) {
        if (platform == Platform::Windows)
            run_command({"taskkill", "/F", "/IM", name});
        else
            run_command({"pkill", "-x", name});
    }
}

void launch_recovery(const fs::path& game_dir, const fs::path& executable) {
    ProcessSpec spec;
    spec.program = executable_or_running(executable);
    spec.args = {"--recover", "--install-dir", path_to_utf8(game_dir)};
    spec.working_dir = game_dir;
    spec.console = ConsoleMode::NoWindow;
    start_detached(spec);
}

void uninstall_agent_self(const fs::path& game_dir, Platform platform, const fs::path& executable) noexcept {
    // This process is the task's running instance: ending that instance first
    // (as --remove-agent does) would end us before the rest is done, so the
    // task is only deleted.
    try {
        delete_agent_task(game_dir, platform);
    } catch (...) {
    }
    try {
        std::error_code ignored;
        fs::remove_all(agent_home(platform), ignored);
    } catch (...) {
    }
    schedule_self_delete(platform, executable);
}

}  // namespace lumvale
