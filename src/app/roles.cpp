// The roles of this build. A role whose subsystem is not built yet throws
// RoleNotBuilt on its one marked line; whoever builds the role replaces that
// line (and links its library in src/app/CMakeLists.txt).
#include "app/app.h"
#include "platform/desktop.h"
#include "settings/settings.h"

#include <optional>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

class SystemRoles : public Roles {
public:
    // ROLE selftest (release signatures):
    bool selftest() override { throw RoleNotBuilt("--selftest"); }
    // ROLE uninstaller (uninstall):
    int uninstaller(const Options&, const fs::path&) override { throw RoleNotBuilt("--uninstall"); }
    // ROLE watch agent (agent):
    int watch(const Options&, const fs::path&) override { throw RoleNotBuilt("--watch"); }
    // ROLE install agent (agent task):
    int install_agent(const fs::path&) override { throw RoleNotBuilt("--install-agent"); }
    // ROLE remove agent (agent task):
    int remove_agent(const fs::path&) override { throw RoleNotBuilt("--remove-agent"); }
    // ROLE check service (version check):
    void check(const std::string&) override { throw RoleNotBuilt("--check"); }
    // ROLE launcher wrapper (app/wrapper):
    int game_wrapper(const Options&, const fs::path&) override { throw RoleNotBuilt("DELTARUNE.exe"); }
    // ROLE recovery wizard (updater window):
    int recovery(const Options&, const fs::path&) override { throw RoleNotBuilt("--recover"); }
    // ROLE updater window (updater window):
    int window(const Options&, const fs::path&, bool, bool) override { throw RoleNotBuilt("окно обновления"); }

    bool consume_request() override { return consume_patch_request(); }

    void set_app_user_model_id() override { lumvale::set_app_user_model_id(APP_USER_MODEL_ID); }

    bool take_guard() override {
        guard_.emplace();
        return guard_->already_running;
    }

    void close_guard() override {
        if (guard_) guard_->close();
    }

private:
    std::optional<SingleInstance> guard_;
};

}  // namespace

Roles& system_roles() {
    static SystemRoles roles;
    return roles;
}

}  // namespace lumvale
