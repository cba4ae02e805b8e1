#include "agent/install.h"
#include "agent/program_files.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_files.h"
#include "agent/recovery_hold.h"
#include "agent/task.h"
#include "agent/task_text.h"
#include "agent/watch.h"
#include "patching/patch.h"
#include "patching/step_hook.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/self_image.h"

namespace fs = std::filesystem;

namespace lumvale {

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

bool same_path(const fs::path& a, const fs::path& b, Platform platform) {
    std::string left = path_to_utf8(a), right = path_to_utf8(b);
    if (platform == Platform::Windows) return utf8_to_lower(left) == utf8_to_lower(right);
    return left == right;
}

}  // namespace

size_t kill_agent_process(Platform platform) {
    // Only this user's agent: a program of the same name elsewhere, or
    // another user's agent, is not ours to stop. This process is never listed.
    const std::vector<fs::path> images = {agent_executable(platform)};
    size_t stopped = 0;
    for (long pid : find_processes(images)) {
        stop_process(pid, images, AGENT_STOP_TIMEOUT);
        ++stopped;
    }
    return stopped;
}

namespace {

// deploy_agent_binary_from with the program given as a copy function and the
// path it comes from (nothing is copied when that is the destination).
size_t deploy_with(const fs::path& source, const std::function<void(const fs::path&)>& copy_program, Platform platform,
                   const AgentInstallHooks& hooks) {
    fs::path home = agent_home(platform);
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) throw Error("Не удалось создать папку " + path_to_utf8(home) + ": " + error_code_text(ec));
    fs::path destination = resolve_path(home / agent_exe_name(platform));
    if (!source.empty() && same_path(destination, source, platform)) return 0;

    std::string last_error;
    size_t stopped = 0;
    for (int attempt = 1; attempt <= AGENT_DEPLOY_ATTEMPTS; ++attempt) {
        try {
            copy_program(destination);
            return stopped;
        } catch (const Error& error) {
            last_error = error.what();
        }
        stopped += kill_agent_process(platform);
        hooks.pause(AGENT_PAUSE);
    }
    throw DeployError(last_error, stopped);
}

}  // namespace

size_t deploy_agent_binary_from(const fs::path& source, Platform platform, const AgentInstallHooks& hooks) {
    return deploy_with(
        source, [&](const fs::path& destination) { copy_file_atomically(source, destination); }, platform, hooks);
}

size_t deploy_agent_binary(Platform platform, const AgentInstallHooks& hooks) {
    fs::path running;
    try {
        running = running_executable();
    } catch (...) {
        // No path to compare with (its file is gone): the copy is made.
    }
    // The image that runs, never re-read by its path.
    return deploy_with(
        running, [](const fs::path& destination) { copy_self_image(destination); }, platform, hooks);
}

int remove_agent_task(const fs::path& game_dir, Platform platform) {
    if (platform != Platform::Windows) return 1;
    // This user's task, then one of an earlier build (named by the folder
    // alone); the answer is 0 when either was deleted.
    int code = 1;
    for (const std::string& name : {agent_task_name(game_dir), legacy_agent_task_name(game_dir)}) {
        run_command({"schtasks", "/End", "/TN", name});
        if (run_command({"schtasks", "/Delete", "/TN", name, "/F"}).exit_code == 0) code = 0;
    }
    return code;
}

int delete_agent_task(const fs::path& game_dir, Platform platform) {
    if (platform != Platform::Windows) return 1;
    int code = 1;
    for (const std::string& name : {agent_task_name(game_dir), legacy_agent_task_name(game_dir)})
        if (run_command({"schtasks", "/Delete", "/TN", name, "/F"}).exit_code == 0) code = 0;
    return code;
}

int install_agent_task(const fs::path& game_dir, Platform platform, const AgentInstallHooks& hooks,
                       std::string* failure) {
    // A failure is logged, and told to the caller.
    auto failed = [&](const std::string& text) {
        agent_log(game_dir, text, platform);
        if (failure) *failure = text;
        return 1;
    };
    if (platform != Platform::Windows) return failed("Автоустановка службы поддерживается только на Windows");
    initialize_agent_state(game_dir, platform);
    // The patcher the translation arrived with: the one an elevated recovery may run.
    try {
        const fs::path patcher = agent_dir(game_dir) / "bin" / platform_id(platform) / patcher_file_name(platform);
        std::error_code ec;
        // One that came as a signed build is pinned from its statement already.
        if (fs::is_regular_file(patcher, ec) && !entry_exists(patcher.parent_path() / PATCHER_BUILD_NAME))
            record_patcher(game_dir, patcher);
    } catch (const std::exception&) {
        // Without the record an elevated recovery refuses the patcher; the agent works all the same.
    }
    try {
        remove_agent_task(game_dir, platform);
    } catch (const std::exception&) {
        // An old task that cannot be removed is replaced by /Create /F anyway.
    }
    // One agent executable serves every game folder's task: replacing it
    // stops the other folders' agents too. Whatever happens below, their
    // tasks are started again, or those folders go unwatched until the next
    // logon.
    struct RestartOthers {
        const fs::path& game_dir;
        Platform platform;
        size_t stopped = 0;
        ~RestartOthers() {
            if (stopped > 0) restart_other_agent_tasks(game_dir, platform);
        }
    } restart_others{game_dir, platform};
    restart_others.stopped = kill_agent_process(platform);
    hooks.pause(AGENT_PAUSE);
    try {
        restart_others.stopped += deploy_agent_binary(platform, hooks);
    } catch (const std::exception& error) {
        if (const auto* deploy = dynamic_cast<const DeployError*>(&error)) restart_others.stopped += deploy->stopped;
        return failed("Не удалось скопировать агента в " + path_to_utf8(agent_home(platform)) + ": " + error.what());
    }

    // A copy that cannot start from the agent home (missing libraries, a
    // blocked file) would be registered as a task that never runs.
    const fs::path deployed = agent_executable(platform);
    try {
        const int code = run_command_bounded({path_to_utf8(deployed), "--selftest"}, AGENT_SELFTEST_TIMEOUT).exit_code;
        if (code != 0) throw Error("самопроверка завершилась с кодом " + std::to_string(code));
    } catch (const std::exception& error) {
        return failed("Агент не запускается из " + path_to_utf8(deployed) + ": " + error.what());
    }

    TaskDefinitionValues values;
    try {
        values = agent_task_values(game_dir, platform);
    } catch (const Error& error) {
        return failed(std::string("Не удалось создать задачу: ") + error.what());
    }
    std::string name = agent_task_name(game_dir);
    // Held unchanged until it goes at the end, whatever happens.
    const std::unique_ptr<HeldTempFile> definition = write_task_definition_file(task_definition_xml(values));
    const std::vector<std::string> create = {
        "schtasks", "/Create", "/TN", name, "/XML", path_to_utf8(definition->path()), "/F"};
    int created = run_command(create).exit_code;
    if (created != 0 && !is_user_admin()) {
        // A scheduler that wants the file to itself cannot read it while it
        // is held. The hold guards only an administrator's schtasks; the
        // user's own may have the file as it wants.
        definition->let_go();
        created = run_command(create).exit_code;
    }
    if (created != 0) {
        return failed("Не удалось создать задачу: команда schtasks /Create завершилась с кодом " +
                      std::to_string(created));
    }
    // The task is registered and starts at the next logon whatever this
    // start does: a failed start is logged, and the install stands (0).
    const int started = run_command({"schtasks", "/Run", "/TN", name}).exit_code;
    if (started != 0)
        agent_log(game_dir,
                  "Не удалось запустить задачу: команда schtasks /Run завершилась с кодом " + std::to_string(started),
                  platform);
    agent_log(game_dir, "Служба установлена как задача «" + name + "»", platform);
    return 0;
}

std::vector<std::string> agent_task_names(const std::string& listing) {
    std::vector<std::string> names;
    const std::string prefix = AGENT_TASK_PREFIX;
    for (size_t at = listing.find(prefix); at != std::string::npos; at = listing.find(prefix, at + 1)) {
        const size_t digest = at + prefix.size();
        if (digest + 8 > listing.size()) break;
        bool hex = true;
        for (size_t i = digest; i < digest + 8; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(listing[i]));
        // A user's SID may follow the digest: " S-1-" and digits and hyphens.
        size_t end = digest + 8;
        if (hex && listing.compare(end, 5, " S-1-") == 0) {
            size_t sid_end = end + 5;
            while (sid_end < listing.size() &&
                   (std::isdigit(static_cast<unsigned char>(listing[sid_end])) || listing[sid_end] == '-'))
                ++sid_end;
            end = sid_end;
        }
        // The name ends there: a closing quote or the end of the field follows.
        const bool ends = end == listing.size() || listing[end] == '"' || listing[end] == ',' || listing[end] == '\r' ||
                          listing[end] == '\n';
        if (!hex || !ends) continue;
        std::string name = listing.substr(at, end - at);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

void restart_other_agent_tasks(const fs::path& game_dir, Platform platform) noexcept {
    try {
        const AgentHomeUsers users = agent_home_users(game_dir, platform);
        if (!users.failure.empty())
            agent_log(game_dir, "Не удалось перезапустить службы других папок игры: " + users.failure, platform);
        for (const std::string& task : users.other_tasks) {
            std::string why;
            try {
                const int code = run_command({"schtasks", "/Run", "/TN", task}).exit_code;
                if (code != 0) why = "команда schtasks /Run завершилась с кодом " + std::to_string(code);
            } catch (const std::exception& error) {
                why = error.what();
            }
            if (!why.empty()) agent_log(game_dir, "Не удалось перезапустить задачу «" + task + "»: " + why, platform);
        }
    } catch (...) {
        // The other folders' agents start again at the next logon.
    }
}

bool remove_agent_home_files(Platform platform) noexcept {
    bool admin = false;
    try {
        admin = is_user_admin();
    } catch (...) {
        admin = true;  // not knowing, trust no link
    }
    return remove_agent_home_files(platform, admin);
}

bool remove_agent_home_files(Platform platform, bool with_admin_rights) noexcept {
    try {
        fs::path home = absolute_path(agent_home(platform)).lexically_normal();
        if (!home.has_filename() && home.has_relative_path()) home = home.parent_path();
        const fs::path::string_type exe = path_from_utf8(agent_exe_name(platform)).native();
        const fs::path::string_type temp_suffix = fs::path(COPY_TEMP_SUFFIX).native();
        // prefix + a folder digest (8 lower-case hex digits) + suffix, nothing else.
        auto named = [](const fs::path::string_type& name, const char* prefix, const char* suffix) {
            const fs::path::string_type head = fs::path(prefix).native(), tail = fs::path(suffix).native();
            if (name.size() != head.size() + 8 + tail.size() || name.compare(0, head.size(), head) != 0 ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                return false;
            for (std::size_t i = head.size(); i < head.size() + 8; ++i)
                if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
            return true;
        };
        auto own = [&](const fs::path::string_type& name) {
            if (name == exe || name == fs::path(AGENT_HOME_LOG_NAME).native()) return true;
            // What switches to a new build leave: the old agent set aside, a
            // new one flushed beside it, the build record, the time of the look.
            for (const char* suffix : {SWITCH_STAGED_SUFFIX, SWITCH_ASIDE_SUFFIX})
                if (name == exe + fs::path(suffix).native()) return true;
            if (name == fs::path(PROGRAM_RECORD_NAME).native() || name == fs::path(PROGRAM_CHECK_NAME).native())
                return true;
            // A game folder's notes: a recovery's for a folder closed to the
            // user, the volume the agent saw the game on.
            if (named(name, HOME_HOLD_PREFIX, HOME_HOLD_SUFFIX) ||
                named(name, VOLUME_RECORD_PREFIX, VOLUME_RECORD_SUFFIX))
                return true;
            // "<agent>.<random>.lumvale-tmp" and the like, left by a copy cut short.
            return name.size() >= exe.size() + temp_suffix.size() && name.compare(0, exe.size(), exe) == 0 &&
                   name.compare(name.size() - temp_suffix.size(), temp_suffix.size(), temp_suffix) == 0;
        };
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(home, ec).type();
        if (type == fs::file_type::not_found) return true;
        // A file in the folder's place holds none of the program's files; a
        // link there is refused below.
        if (!ec && type != fs::file_type::directory && type != fs::file_type::symlink) return true;

        // The folders above the home are the user's to change. With
        // administrator rights no link among them is followed; without, the
        // user's own links are taken as they stand now. Either way the home
        // itself must be a real folder, and from here on it is held open and
        // everything is removed relative to it: whatever is renamed or put in
        // its place or above it meanwhile, nothing else is touched.
        const fs::path meant = with_admin_rights ? home : resolve_path(home.parent_path()) / home.filename();
        HeldFolder folder(meant);
        std::vector<fs::path> files;
        for (const fs::path& name : folder.names())
            if (own(name.native())) files.push_back(name);
        file_step_reached("agent-home:listed");
        bool left = false;
        for (const fs::path& name : files) left = !folder.remove(name) || left;
        // The folder goes only when nothing else is in it, and only under the
        // agent home's own name: the home may come from a command line, and
        // an empty folder of another name may be one the system relies on.
        if (same_path(home.filename(), AGENT_HOME_NAME, platform)) folder.remove_self();
        return !left;
    } catch (...) {
        return false;
    }
}

bool is_agent_executable(const fs::path& program, Platform platform) {
    std::error_code ec;
    const fs::path resolved = resolve_path(program, ec);
    if (ec) return false;
    const fs::path home_exe = resolve_path(agent_executable(platform), ec);
    if (ec) return false;
    return same_path(resolved, home_exe, platform);
}

AgentHomeUsers agent_home_users(const fs::path& game_dir, Platform platform) {
    AgentHomeUsers users;
    if (platform != Platform::Windows) return users;
    try {
        const std::string own = utf8_to_lower(agent_task_name(game_dir));
        const std::string own_legacy = utf8_to_lower(legacy_agent_task_name(game_dir));
        const std::string sid = utf8_to_lower(current_user_sid());
        const CommandResult listing = run_command({"schtasks", "/Query", "/FO", "CSV", "/NH"});
        if (listing.exit_code != 0)
            throw Error("команда schtasks /Query завершилась с кодом " + std::to_string(listing.exit_code));
        const size_t legacy_size = std::string(AGENT_TASK_PREFIX).size() + 8;
        for (std::string& name : agent_task_names(listing.output)) {
            const std::string lower = utf8_to_lower(name);
            if (lower == own || lower == own_legacy) continue;
            // Another user's task starts that user's own agent, never ours;
            // a task of an earlier build may be anyone's, so it counts.
            const bool legacy = lower.size() == legacy_size;
            if (!legacy && (sid.empty() || lower.compare(legacy_size, std::string::npos, " " + sid) != 0)) continue;
            users.other_tasks.push_back(std::move(name));
        }
    } catch (const std::exception& error) {
        users.failure = error.what();
    } catch (...) {
        users.failure = "неизвестная ошибка";
    }
    return users;
}

}  // namespace lumvale
