#include "agent/watch.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "agent/agent_files.h"
#include "agent/recovery_hold.h"
#include "agent/self_delete.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "patching/layout.h"
#include "patching/translated.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "settings/product.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

fs::path executable_or_running(const fs::path& executable) {
    return executable.empty() ? running_executable() : executable;
}

// Local time of a Unix time, as the log writes its stamps, to the minute.
std::string local_minute(long long unix_time) { return format_log_stamp(local_time(unix_time)).substr(0, 16); }

std::string hold_log_line(const RecoveryHold& hold) {
    switch (hold.reason) {
        case HoldReason::Declined:
            return "Восстановление перевода отклонено — эта версия игры запускается без перевода до её следующего "
                   "обновления или до установки перевода из окна программы";
        case HoldReason::Lasting:
            return "Восстановление перевода для этой версии игры не удалось — игра запускается без перевода до её "
                   "следующего обновления";
        case HoldReason::Passing: break;
    }
    return "Восстановление перевода не удалось (попыток: " + std::to_string(hold.failures) +
           ") — игра запускается без перевода, следующая попытка при запуске игры после " + local_minute(hold.retry_at);
}

}  // namespace

int watch_interval(int interval) { return std::max(WATCH_MIN_INTERVAL, interval); }

std::string watch_mutex_name(const fs::path& game_dir) { return WATCH_MUTEX_PREFIX + folder_digest(game_dir); }

int run_watch(int interval_seconds, const fs::path& game_dir, Platform platform, const WatchHooks& hooks) {
    struct HeldMutex : NamedMutexResult {
        ~HeldMutex() {
            if (handle != 0) close_named_mutex(handle);
        }
    } mutex;
    if (platform == Platform::Windows) {
        // Held until the loop ends: one agent per game folder and logon. A
        // new build of the agent starts in its place only after that.
        static_cast<NamedMutexResult&>(mutex) = create_named_mutex(watch_mutex_name(game_dir));
        if (mutex.already_exists) return 0;
    }
    const int interval = watch_interval(interval_seconds);
    // Said after the first look at the folder, into the agent home's log
    // while the folder cannot be reached.
    std::string start =
        "Служба Lumvale запущена (интервал " + std::to_string(interval) + "с, папка " + path_to_utf8(game_dir) + ")";

    int missing = 0;
    bool waiting_for_folder = false;
    // The volume the game was last seen on, by this agent or an earlier one.
    std::optional<VolumeIdentity> known_volume = read_volume_record(game_dir, platform);
    WatchMemory memory;
    for (;;) {
        try {
            const GameFolderCheck folder = check_game_folder(game_dir, platform, known_volume);
            if (!start.empty()) {
                if (folder.state == GameFolder::Unreachable) agent_home_log(agent_home(platform), start, platform);
                else agent_log(game_dir, start, platform);
                start.clear();
            }
            if (folder.state == GameFolder::Present && folder.volume && folder.volume != known_volume) {
                known_volume = folder.volume;
                write_volume_record(game_dir, *known_volume, platform);
            }
            if (folder.state == GameFolder::Unreachable) {
                // Not a removed game: a drive mounted late, a share away, rights
                // taken. Said once, then waited out.
                missing = 0;
                // Into the agent home's log: whatever shows at the game
                // folder's path now is not the game's folder.
                if (!waiting_for_folder)
                    agent_home_log(
                        agent_home(platform),
                        "Папка игры " + path_to_utf8(game_dir) + " недоступна (" + folder.reason + ") — жду её",
                        platform);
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
        if (hooks.after_pass && hooks.after_pass()) return 0;
        if (hooks.keep_running && !hooks.keep_running()) return 0;
        hooks.pause(std::chrono::seconds(interval));
    }
}

fs::path volume_record_path(const fs::path& game_dir, Platform platform) {
    return agent_home(platform) / (VOLUME_RECORD_PREFIX + folder_digest(game_dir) + VOLUME_RECORD_SUFFIX);
}

std::optional<VolumeIdentity> read_volume_record(const fs::path& game_dir, Platform platform) {
    try {
        std::ifstream in(volume_record_path(game_dir, platform), std::ios::binary);
        VolumeIdentity volume;
        if (in >> volume.device >> volume.file_system) return volume;
    } catch (...) {
    }
    return std::nullopt;
}

void write_volume_record(const fs::path& game_dir, const VolumeIdentity& volume, Platform platform) noexcept {
    try {
        const fs::path path = volume_record_path(game_dir, platform);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        write_file_atomically(
            path, std::to_string(volume.device) + " " + std::to_string(volume.file_system) + line_separator(platform));
    } catch (...) {
    }
}

GameFolderCheck check_game_folder(const fs::path& game_dir, Platform platform,
                                  const std::optional<VolumeIdentity>& known_volume) {
    auto unreachable = [](std::string reason) {
        return GameFolderCheck{GameFolder::Unreachable, std::move(reason), std::nullopt};
    };
    std::error_code ec;
    const fs::file_status status = fs::status(game_dir, ec);
    if (status.type() == fs::file_type::not_found) {
        // Judged by the nearest folder that still exists: on the volume that
        // held the game, the game was deleted; on another one (the folder of a
        // mount point whose volume is away, another drive under the letter)
        // its volume is away.
        if (known_volume) {
            fs::path existing = absolute_path(game_dir);
            std::error_code probe;
            while (existing.has_relative_path() && !fs::exists(existing, probe)) existing = existing.parent_path();
            if (volume_identity(existing) == known_volume) return {GameFolder::Missing, {}, known_volume};
        }
        return unreachable("папка не найдена");
    }
    if (ec) return unreachable(error_code_text(ec));
    if (!fs::is_directory(status)) return unreachable("это не папка");
    {
        fs::directory_iterator listing(game_dir, ec);
        if (ec) return unreachable(error_code_text(ec));
    }
    const std::optional<VolumeIdentity> volume = volume_identity(game_dir);
    std::vector<fs::path> candidates;
    for (const PatchTarget& target : platform_targets(game_dir, platform).targets) candidates.push_back(target.target);
    candidates.push_back(game_launcher(game_dir, platform));
    candidates.push_back(moved_launcher(game_dir, platform));
    for (const fs::path& candidate : candidates) {
        const fs::file_status entry = fs::symlink_status(candidate, ec);
        if (entry.type() == fs::file_type::not_found) continue;
        if (ec) return unreachable(error_code_text(ec));
        return {GameFolder::Present, {}, volume};
    }
    // Empty, but on another volume than the game was: not the game's folder
    // as it was, but what stands in its place while its volume is away.
    if (known_volume && volume != known_volume) return unreachable("том папки игры не подключён");
    return {GameFolder::Missing, {}, volume};
}

void watch_once(const fs::path& game_dir, Platform platform, const WatchHooks& hooks) {
    WatchMemory memory;
    watch_once(game_dir, platform, hooks, memory);
}

void watch_once(const fs::path& game_dir, Platform platform, const WatchHooks& hooks, WatchMemory& memory) {
    if (updater_ui_running(platform)) return;
    std::vector<long> running;
    try {
        running = find_processes(game_images(game_dir, platform));
    } catch (...) {
        // Not known to run: nothing to do this pass.
    }
    if (running.empty()) {
        memory.spared.clear();
        return;
    }
    if (!recovery_needed(game_dir, platform, hooks.executable)) return;

    // Declined, or failed for this build of the game: it runs untranslated
    // until it changes, instead of being stopped at every start; a failure
    // that may pass is tried again at a start after a growing pause, never
    // in the middle of a game that was let run.
    if (const std::optional<RecoveryHold> hold = current_recovery_hold(game_dir, platform)) {
        const long long now = hooks.now ? hooks.now() : unix_now();
        const bool all_spared =
            std::all_of(running.begin(), running.end(), [&](long pid) { return memory.spared.count(pid) != 0; });
        if (hold->reason != HoldReason::Passing || now < hold->retry_at || all_spared) {
            const std::string line = hold_log_line(*hold);
            if (memory.logged_hold != hold->build + "\n" + line) agent_log(game_dir, line, platform);
            memory.logged_hold = hold->build + "\n" + line;
            memory.spared.insert(running.begin(), running.end());
            return;
        }
    }

    agent_log(game_dir, "Обнаружен сброс перевода или лаунчера после обновления игры", platform);
    kill_game(game_dir, platform);
    hooks.pause(WATCH_KILL_SETTLE);
    agent_log(game_dir, "Открываю мастер восстановления перевода", platform);
    launch_recovery(game_dir, hooks.executable);
}

std::optional<bool> targets_translated(const fs::path& game_dir, Platform platform) {
    const std::vector<PatchTarget> targets = platform_targets(game_dir, platform).targets;
    // The root target gone or unreadable: the game is not whole (an update
    // under way), nothing to judge.
    if (!file_stamp(targets.front().target)) return std::nullopt;
    // The targets the install recorded; without a record (an older build's
    // install), the root target alone.
    const InstalledRecord record = read_translated_record(game_dir);
    std::vector<PatchTarget> judged;
    for (const PatchTarget& row : targets) {
        const bool named =
            std::any_of(record.begin(), record.end(), [&](const InstalledFile& file) { return file.name == row.name; });
        if (record.empty() ? row.name == targets.front().name : named) judged.push_back(row);
    }
    // A target gone (the game no longer has it) or unreadable says nothing.
    std::optional<bool> answer;
    for (const TargetVerdict verdict : judge_targets(judged, record, MarkerRead::Cached)) {
        if (verdict == TargetVerdict::GamesOwn) return false;
        if (verdict == TargetVerdict::Ours) answer = true;
    }
    return answer;
}

bool recovery_needed(const fs::path& game_dir, Platform platform, const fs::path& executable) {
    const std::optional<bool> translated = targets_translated(game_dir, platform);
    if (!translated) return false;  // no answer
    if (!*translated) return true;
    const bool matches = executable.empty() ? launcher_matches_agent(game_dir, platform)
                                            : launcher_matches(game_dir, executable, platform);
    return !matches;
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
    // This folder's own notes in the shared home go in any case.
    clear_recovery_hold(game_dir, HoldPlace::AgentHome, platform);
    try {
        std::error_code ignored;
        fs::remove(volume_record_path(game_dir, platform), ignored);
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
