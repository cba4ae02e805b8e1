// The roles of this build: one marked line per role, each handing over to the
// subsystem that owns it (linked in src/app/CMakeLists.txt).
#include "agent/elevation.h"
#include "agent/install.h"
#include "agent/watch.h"
#include "engine/staging.h"
#include "app/app.h"
#include "app/recovery.h"
#include "app/roles.h"
#include "app/wrapper.h"
#include "platform/desktop.h"
#include "platform/interactive.h"
#include "platform/utf8.h"
#include "release/signatures.h"
#include "release/version_check.h"
#include "settings/product.h"
#include "settings/settings.h"
#include "ui/uninstall_boxes.h"
#include "uninstall/uninstaller.h"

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
    int watch(int interval, const fs::path& game_dir) override {
        // The task starts us in the game folder; holding it as our working
        // folder for the whole session would keep Windows from moving or
        // removing it.
        leave_working_folder();
        clear_leftovers(game_dir);
        return run_watch(interval, game_dir);
    }
    // ROLE install agent (agent task):
    int install_agent(const fs::path& game_dir) override {
        std::string failure;
        const int code = install_agent_task(game_dir, host_platform(), sleep_pause, &failure);
        if (code != 0) report_service_failure(game_dir, "--install-agent", failure.empty() ? "служба не установлена" : failure);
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
