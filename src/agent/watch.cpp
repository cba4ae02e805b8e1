#include "agent/watch.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "agent/agent_files.h"
#include "agent/self_delete.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "patching/layout.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/processes.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

fs::path executable_or_running(const fs::path& executable) {
    return executable.empty() ? running_executable() : executable;
}

fs::path recovery_record_path(const fs::path& game_dir) { return agent_dir(game_dir) / RECOVERY_FAILED_NAME; }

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
    bool waiting_for_folder = false;
    fs::path known_volume;  // where the folder was last seen
    WatchMemory memory;
    for (;;) {
        try {
            const GameFolderCheck folder = check_game_folder(game_dir, platform, known_volume);
            if (!folder.volume.empty()) known_volume = folder.volume;
            if (folder.state == GameFolder::Unreachable) {
                // Not a removed game: a drive mounted late, a share away, rights
                // taken. Said once, then waited out.
                missing = 0;
                if (!waiting_for_folder)
                    agent_log(game_dir, "Папка игры недоступна (" + folder.reason + ") — жду её", platform);
                waiting_for_folder = true;
            } else {
                if (waiting_for_folder) agent_log(game_dir, "Папка игры снова доступна", platform);
                waiting_for_folder = false;
                if (folder.state == GameFolder::Missing) {
                    if (++missing >= WATCH_MISSING_LIMIT) {
                        agent_log(game_dir, "Игра не найдена — служба удаляет себя", platform);
                        uninstall_agent_self(game_dir, platform, hooks.executable);
                        return 0;
                    }
                } else {
                    missing = 0;
                    watch_once(game_dir, platform, hooks, memory);
                }
            }
        } catch (const std::exception& error) {
            agent_log(game_dir, std::string("Сбой цикла: ") + error_text(error), platform);
        } catch (...) {
            agent_log(game_dir, "Сбой цикла: неизвестная ошибка", platform);
        }
        if (hooks.keep_running && !hooks.keep_running()) return 0;
        hooks.pause(std::chrono::seconds(interval));
    }
}

GameFolderCheck check_game_folder(const fs::path& game_dir, Platform platform, const fs::path& known_volume) {
    auto unreachable = [](std::string reason) {
        return GameFolderCheck{GameFolder::Unreachable, std::move(reason), {}};
    };
    std::error_code ec;
    const fs::file_status status = fs::status(game_dir, ec);
    if (status.type() == fs::file_type::not_found) {
        // Judged by the nearest folder that still exists: on the volume that
        // held the game, the game was deleted; on another one (the mount
        // point's own folder, the system drive) its volume is away.
        if (!known_volume.empty()) {
            const std::optional<VolumeSpace> now = volume_space(game_dir);
            if (now && now->volume == known_volume) return {GameFolder::Missing, {}, {}};
        }
        return unreachable("папка не найдена");
    }
    if (ec) return unreachable(ec.message());
    if (!fs::is_directory(status)) return unreachable("это не папка");
    // Asked once per agent, not at every pass of the loop.
    fs::path volume;
    if (known_volume.empty()) {
        if (const std::optional<VolumeSpace> space = volume_space(game_dir)) volume = space->volume;
    }
    {
        fs::directory_iterator listing(game_dir, ec);
        if (ec) return unreachable(ec.message());
    }
    std::vector<fs::path> candidates;
    for (const PatchTarget& target : platform_targets(game_dir, platform).targets) candidates.push_back(target.target);
    candidates.push_back(game_launcher(game_dir, platform));
    candidates.push_back(moved_launcher(game_dir, platform));
    for (const fs::path& candidate : candidates) {
        const fs::file_status entry = fs::symlink_status(candidate, ec);
        if (entry.type() == fs::file_type::not_found) continue;
        if (ec) return unreachable(ec.message());
        return {GameFolder::Present, {}, volume};
    }
    return {GameFolder::Missing, {}, volume};
}

void watch_once(const fs::path& game_dir, Platform platform, const WatchHooks& hooks) {
    WatchMemory memory;
    watch_once(game_dir, platform, hooks, memory);
}

void watch_once(const fs::path& game_dir, Platform platform, const WatchHooks& hooks, WatchMemory& memory) {
    if (updater_ui_running(platform)) return;
    if (!is_game_running(game_dir, platform)) return;
    if (!recovery_needed(game_dir, platform, hooks.executable)) return;

    // A recovery already failed for this build of the game (no translation
    // for it yet, the server away): the game runs untranslated until it
    // changes, instead of being stopped at every start.
    if (const std::optional<std::string> failed = failed_recovery_build(game_dir, platform)) {
        if (memory.let_run_build != *failed)
            agent_log(game_dir,
                      "Восстановление перевода для этой версии игры не удалось — игра запускается без перевода "
                      "до её следующего обновления",
                      platform);
        memory.let_run_build = *failed;
        return;
    }

    agent_log(game_dir, "Обнаружен сброс перевода или лаунчера после обновления игры", platform);
    kill_game(game_dir, platform);
    hooks.pause(WATCH_KILL_SETTLE);
    agent_log(game_dir, "Открываю мастер восстановления перевода", platform);
    launch_recovery(game_dir, hooks.executable);
}

bool recovery_needed(const fs::path& game_dir, Platform platform, const fs::path& executable) {
    const std::optional<bool> translated = root_is_translated(game_dir, platform);
    if (!translated) return false;  // the root target is missing or unreadable: no answer
    if (!*translated) return true;
    const bool matches = executable.empty() ? launcher_matches_agent(game_dir, platform)
                                            : launcher_matches(game_dir, executable, platform);
    return !matches;
}

std::optional<std::string> root_build(const fs::path& game_dir, Platform platform) {
    const std::optional<FileStamp> stamp = file_stamp(root_target(game_dir, platform));
    if (!stamp) return std::nullopt;
    const long long mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(stamp->mtime.time_since_epoch()).count();
    return std::to_string(stamp->size) + " " + std::to_string(mtime_ns);
}

void record_failed_recovery(const fs::path& game_dir, Platform platform) {
    const std::optional<std::string> build = root_build(game_dir, platform);
    if (!build) {
        clear_failed_recovery(game_dir);
        return;
    }
    std::error_code ec;
    fs::create_directories(agent_dir(game_dir), ec);
    write_file_atomically(recovery_record_path(game_dir), *build + line_separator(platform));
}

void clear_failed_recovery(const fs::path& game_dir) noexcept {
    std::error_code ignored;
    fs::remove(recovery_record_path(game_dir), ignored);
}

void note_recovery_outcome(const fs::path& game_dir, bool failed, Platform platform) noexcept {
    try {
        const bool needed = recovery_needed(game_dir, platform);
        if (failed && needed)
            record_failed_recovery(game_dir, platform);
        else if (!needed)
            clear_failed_recovery(game_dir);
    } catch (...) {
        // Without the record the agent asks again at the next start of the game.
    }
}

std::optional<std::string> failed_recovery_build(const fs::path& game_dir, Platform platform) {
    std::ifstream in(recovery_record_path(game_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::string recorded;
    std::getline(in, recorded);
    if (!recorded.empty() && recorded.back() == '\r') recorded.pop_back();
    const std::optional<std::string> current = root_build(game_dir, platform);
    if (!current || recorded != *current) return std::nullopt;
    return current;
}

bool updater_ui_running(Platform platform) noexcept {
    if (platform != Platform::Windows) return false;
    try {
        return named_mutex_exists(SINGLE_INSTANCE_MUTEX_NAME);
    } catch (...) {
        return false;
    }
}

std::vector<fs::path> game_images(const fs::path& game_dir, Platform platform) {
    const fs::path folder =
        platform == Platform::Mac ? game_launcher(game_dir, platform).parent_path().lexically_normal() : game_dir;
    std::vector<fs::path> images;
    for (const std::string& name : game_process_names(platform)) images.push_back(folder / name);
    return images;
}

bool is_game_running(const fs::path& game_dir, Platform platform) {
    try {
        return !find_processes(game_images(game_dir, platform)).empty();
    } catch (...) {
        return false;
    }
}

void kill_game(const fs::path& game_dir, Platform platform) {
    try {
        const std::vector<fs::path> images = game_images(game_dir, platform);
        for (long pid : find_processes(images)) stop_process(pid, images, GAME_STOP_TIMEOUT);
    } catch (...) {
        // Nothing to report: the recovery finds the files in use if it matters.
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
        // Every game folder's task starts the one agent executable: the home
        // stays while another task relies on it.
        const AgentHomeUsers users = agent_home_users(game_dir, platform);
        if (users.in_use()) {
            std::string why = users.failure.empty() ? "её используют задачи других папок игры"
                                                    : "не удалось проверить задачи других папок игры: " + users.failure;
            agent_log(game_dir, "Папка агента " + path_to_utf8(agent_home(platform)) + " оставлена: " + why, platform);
            return;
        }
        // Only the agent home's own executable deletes itself, never a copy
        // that was started with --watch from somewhere else.
        const fs::path program = executable_or_running(executable);
        const bool from_home = is_agent_executable(program, platform);
        // Only the program's own files go: the home may be a folder that
        // holds other things (an --agent-home given by anyone).
        remove_agent_home_files(platform);
        if (from_home) schedule_self_delete(platform, program);
    } catch (...) {
    }
}

}  // namespace lumvale
