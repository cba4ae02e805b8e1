// The roles of this build: one marked line per role, each handing over to the
// subsystem that owns it (linked in src/app/CMakeLists.txt).
#include "app/roles.h"
#include "agent/agent_files.h"
#include "agent/elevation.h"
#include "agent/install.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "agent/watch.h"
#include "app/app.h"
#include "app/recovery.h"
#include "app/wrapper.h"
#include "engine/patcher_update.h"
#include "engine/program_update.h"
#include "engine/self_switch.h"
#include "engine/staging.h"
#include "lumvale/build_config.h"
#include "platform/desktop.h"
#include "platform/interactive.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "release/signatures.h"
#include "release/version_check.h"
#include "settings/product.h"
#include "settings/settings.h"
#include "ui/uninstall_boxes.h"
#include "uninstall/uninstaller.h"

#include <ctime>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// What killed runs left (their staging folders) goes when any role that
// may delete there starts; an elevated process leaves the user's
// temporary folder alone.
void clear_leftovers(const fs::path& game_dir) noexcept {
    bool elevated = true;
    try {
        elevated = is_user_admin();
    } catch (...) {
    }
    remove_stale_leftovers(game_dir, elevated);
}

// A switch to a new build of the program that a killed run left half done
// is finished (or undone) before anything else. An elevated process leaves
// the program's copies to the user's own runs.
void finish_switch(const fs::path& game_dir) noexcept {
    try {
        if (is_user_admin()) return;
        finish_program_switch(game_dir, host_platform(), agent_binary());
    } catch (...) {
    }
}

// The agent's look for a new build of the program, at most daily (sooner
// once the launcher wrapper saw one), its download under a speed cap. True
// when the agent's own file now holds the new build: the loop ends and the
// new build starts in its place.
bool agent_keeps_program_current(const fs::path& game_dir, const std::string& base_url) noexcept {
    try {
        const long long now = static_cast<long long>(std::time(nullptr));
        if (is_user_admin() || !program_check_due(game_dir, host_platform(), now)) return false;
        note_program_check(game_dir, host_platform(), now);
        ProgramUpdateInputs inputs;
        inputs.game_dir = game_dir;
        inputs.base_url = base_url;
        inputs.running = agent_binary();
        inputs.speed_cap = AGENT_SPEED_CAP;
        update_patcher_build(game_dir, inputs.base_url, host_platform(), false);
        const ProgramUpdateResult result = update_program_build(inputs);
        if (!result.agent_replaced) return false;
        // The other folders' agents run the old build: stopped, and started
        // again from the new file by their tasks.
        kill_agent_process();
        restart_other_agent_tasks(game_dir);
        return true;
    } catch (...) {
        return false;
    }
}

constexpr unsigned TWIN_REFUSED_STYLE = 0x30;  // MB_ICONWARNING, a single OK button

// An elevated twin works only in a game folder closed to everyone but the
// system's own accounts: told of any other, it refuses before anything there
// is touched (the leftovers included).
bool twin_refuses(RunAs run_as, const fs::path& game_dir, const char* title) {
    if (run_as != RunAs::ElevatedTwin || twin_may_work_in(game_dir)) return false;
    show_message_box(TWIN_REFUSED_FOLDER + path_to_utf8(game_dir), title, TWIN_REFUSED_STYLE);
    return true;
}

class SystemRoles : public Roles {
public:
    explicit SystemRoles(RunAs run_as) : run_as_(run_as) {}

    // ROLE selftest (release signatures):
    bool selftest() override { return update_protocol::selftest(); }
    // ROLE uninstaller (uninstall):
    int uninstaller(const fs::path& game_dir) override {
        if (twin_refuses(run_as_, game_dir, UNINSTALL_TITLE)) return 0;
        clear_leftovers(game_dir);
        UninstallHooks boxes;
        boxes.confirm = confirm_uninstall;
        boxes.report = report_uninstall;
        return run_uninstaller(game_dir, run_as_, boxes);
    }
    // ROLE watch agent (agent):
    int watch(int interval, const fs::path& game_dir, const std::string& base_url) override {
        // The task starts us in the game folder; holding it as our working
        // folder for the whole session would keep Windows from moving or
        // removing it.
        leave_working_folder();
        clear_leftovers(game_dir);
        finish_switch(game_dir);
        bool restart = false;
        WatchHooks hooks;
        hooks.after_pass = [&] { return restart = agent_keeps_program_current(game_dir, base_url); };
        const int code = run_watch(interval, game_dir, host_platform(), hooks);
        if (!restart) return code;
        ProcessSpec agent;
        agent.program = agent_executable();
        agent.args = {"--watch", "--interval", std::to_string(interval), "--install-dir", path_to_utf8(game_dir)};
        // The new build keeps the server this one was told of.
        if (base_url != build::BUILDS_URL) agent.args.insert(agent.args.end(), {"--base-url", base_url});
        agent.console = ConsoleMode::NoWindow;
        try {
            start_detached(agent);
        } catch (const std::exception& error) {
            agent_log(game_dir, std::string("Не удалось запустить новую сборку службы: ") + error.what());
        }
        return 0;
    }
    // ROLE install agent (agent task):
    int install_agent(const fs::path& game_dir) override {
        std::string failure;
        const int code = install_agent_task(game_dir, host_platform(), {}, &failure);
        if (code != 0)
            report_service_failure(game_dir, "--install-agent", failure.empty() ? "служба не установлена" : failure);
        return code;
    }
    // ROLE remove agent (agent task):
    int remove_agent(const fs::path& game_dir) override {
        const int code = remove_agent_task(game_dir);
        if (code != 0) {
            report_service_failure(game_dir, "--remove-agent",
                                   host_platform() == Platform::Windows
                                       ? "задача службы для этой папки игры не найдена или не удалена "
                                         "(schtasks /Delete не удалась)"
                                       : "служба работает только на Windows: удалять нечего");
        }
        return code;
    }
    // ROLE check service (version check):
    void check(const std::string& versions_url) override { check_latest(versions_url); }
    // ROLE launcher wrapper (app/wrapper):
    int game_wrapper(const Options& options, const fs::path& game_dir) override {
        clear_leftovers(game_dir);
        finish_switch(game_dir);
        return run_game_wrapper(options, game_dir);
    }
    // ROLE recovery wizard (updater window):
    int recovery(const Options& options, const fs::path& game_dir) override {
        if (twin_refuses(run_as_, game_dir, APP_TITLE)) return 1;
        clear_leftovers(game_dir);
        return run_recovery_role(options, game_dir, run_as_, [this] { close_guard(); });
    }
    // ROLE updater window (updater window):
    int window(const Options& options, const fs::path& game_dir, bool wrapper_mode, bool start_at_once) override {
        clear_leftovers(game_dir);
        finish_switch(game_dir);
        try {
            if (!is_user_admin()) set_window_program_file(agent_binary());
        } catch (...) {
        }
        return run_window_role(options, game_dir, wrapper_mode, start_at_once, [this] { close_guard(); });
    }

    bool consume_request() override { return consume_patch_request(); }

    void set_app_user_model_id() override { lumvale::set_app_user_model_id(APP_USER_MODEL_ID); }

    bool take_guard() override {
        guard_.emplace();
        return guard_->already_running;
    }

    void close_guard() override {
        if (guard_) guard_->close();
    }

    void show_running_instance() override { bring_window_to_front(APP_TITLE); }

private:
    const RunAs run_as_;
    std::optional<SingleInstance> guard_;
};

}  // namespace

RunAs run_as(const Options& options) {
    return !options.agent_home.empty() && is_user_admin() ? RunAs::ElevatedTwin : RunAs::User;
}

std::unique_ptr<Roles> system_roles(RunAs run_as) { return std::make_unique<SystemRoles>(run_as); }

}  // namespace lumvale
