#include "agent/install.h"

#include <string>
#include <thread>
#include <vector>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "agent/task_text.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace lumvale {

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

std::vector<long> parse_pids(const std::string& output) {
    std::vector<long> pids;
    long value = 0;
    bool in_number = false;
    for (char c : output) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            in_number = true;
        } else {
            if (in_number) pids.push_back(value);
            value = 0;
            in_number = false;
        }
    }
    if (in_number) pids.push_back(value);
    return pids;
}

bool same_path(const fs::path& a, const fs::path& b, Platform platform) {
    std::string left = path_to_utf8(a), right = path_to_utf8(b);
    if (platform == Platform::Windows) return utf8_to_lower(left) == utf8_to_lower(right);
    return left == right;
}

}  // namespace

void kill_agent_process(Platform platform) {
    const std::string own_pid = std::to_string(current_process_id());
    if (platform == Platform::Windows) {
        // The filter spares this process when it runs from a file of the agent's name.
        run_command({"taskkill", "/F", "/IM", agent_exe_name(platform), "/FI", "PID ne " + own_pid});
        return;
    }
    // pkill cannot spare a given process, so list the ids and end the others.
    CommandResult found = run_command({"pgrep", "-x", agent_exe_name(platform)});
    std::vector<std::string> argv = {"kill"};
    for (long pid : parse_pids(found.output))
        if (pid > 0 && pid != current_process_id()) argv.push_back(std::to_string(pid));
    if (argv.size() > 1) run_command(argv);
}

void deploy_agent_binary_from(const fs::path& source, Platform platform, const Pause& pause) {
    fs::path home = agent_home(platform);
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) throw Error("Не удалось создать папку " + path_to_utf8(home) + ": " + ec.message());
    fs::path destination = resolve_path(home / agent_exe_name(platform));
    if (same_path(destination, source, platform)) return;

    std::string last_error;
    for (int attempt = 1; attempt <= AGENT_DEPLOY_ATTEMPTS; ++attempt) {
        try {
            copy_file_atomically(source, destination);
            return;
        } catch (const Error& error) {
            last_error = error.what();
        }
        kill_agent_process(platform);
        pause(AGENT_PAUSE);
    }
    throw Error(last_error);
}

void deploy_agent_binary(Platform platform, const Pause& pause) {
    deploy_agent_binary_from(running_executable(), platform, pause);
}

int remove_agent_task(const fs::path& game_dir, Platform platform) {
    if (platform != Platform::Windows) return 1;
    std::string name = agent_task_name(game_dir);
    run_command({"schtasks", "/End", "/TN", name});
    return run_command({"schtasks", "/Delete", "/TN", name, "/F"}).exit_code;
}

int delete_agent_task(const fs::path& game_dir, Platform platform) {
    if (platform != Platform::Windows) return 1;
    return run_command({"schtasks", "/Delete", "/TN", agent_task_name(game_dir), "/F"}).exit_code;
}

int install_agent_task(const fs::path& game_dir, Platform platform, const Pause& pause) {
    if (platform != Platform::Windows) {
        agent_log(game_dir, "Автоустановка службы поддерживается только на Windows", platform);
        return 1;
    }
    initialize_agent_state(game_dir, platform);
    try {
        remove_agent_task(game_dir, platform);
    } catch (const std::exception&) {
        // An old task that cannot be removed is replaced by /Create /F anyway.
    }
    kill_agent_process(platform);
    pause(AGENT_PAUSE);
    try {
        deploy_agent_binary(platform, pause);
    } catch (const std::exception& error) {
        agent_log(game_dir,
                  "Не удалось скопировать агента в " + path_to_utf8(agent_home(platform)) + ": " + error.what(),
                  platform);
        return 1;
    }

    LaunchCommand launch = agent_launch_command(game_dir, platform);
    TaskDefinitionValues values{agent_user_id(), path_to_utf8(launch.command), launch.arguments,
                                path_to_utf8(game_dir)};
    std::string name = agent_task_name(game_dir);
    fs::path definition = write_task_definition_file(task_definition_xml(values));
    struct RemoveDefinition {
        fs::path path;
        ~RemoveDefinition() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_definition{definition};

    int created = run_command({"schtasks", "/Create", "/TN", name, "/XML", path_to_utf8(definition), "/F"}).exit_code;
    if (created != 0) {
        agent_log(game_dir,
                  "Не удалось создать задачу: команда schtasks /Create завершилась с кодом " + std::to_string(created),
                  platform);
        return 1;
    }
    run_command({"schtasks", "/Run", "/TN", name});
    agent_log(game_dir, "Служба установлена как задача «" + name + "»", platform);
    return 0;
}

}  // namespace lumvale
