#include "app/wrapper.h"
#include "app/recovery.h"

#include <chrono>
#include <system_error>

#include "agent/agent_files.h"
#include "agent/failure_log.h"
#include "agent/translation_state.h"
#include "engine/failure_report.h"
#include "engine/program_update.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "release/version_check.h"
#include "settings/product.h"
#include "settings/settings.h"
#include "ui/updater_window.h"

namespace fs = std::filesystem;

namespace lumvale {

int run_game_wrapper(const Options& args, const fs::path& game_dir, Platform platform) {
    const fs::path launcher = game_dir / ORIGINAL_LAUNCHER_NAME;
    std::error_code ec;
    if (fs::symlink_status(launcher, ec).type() == fs::file_type::not_found) {
        if (platform == Platform::Windows) show_message_box(MISSING_GAME_MESSAGE, APP_TITLE, MISSING_GAME_STYLE);
        return 1;
    }

    for (;;) {
        // The game reads the newest version from the settings file; a check
        // that fails must not keep the player from the game.
        try {
            std::string stale;
            ListTrust trust;
            trust.stale_notice = &stale;
            const Deadline deadline =
                std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(CHECK_DEADLINE));
            check_latest(args.versions_url, CheckKind::Unforced, nullptr, trust);
            if (!stale.empty()) agent_log(game_dir, stale);
            // A new build of the program: only its statement, in what is left
            // of the check's budget; the agent or the window fetches it.
            ProgramUpdateInputs program;
            program.game_dir = game_dir;
            program.base_url = args.base_url;
            program.elevated = is_user_admin();
            note_newer_program_build(program, deadline);
        } catch (const std::exception& error) {
            log_failure(game_dir, "Проверка версии перед запуском игры: " + failure_text(describe_failure(error)));
        } catch (...) {
        }
        // and the installed version from the file every game folder of the
        // player shares: while this game runs, it is this folder's.
        name_folder_version_for_game(game_dir, platform);

        ProcessSpec game;
        game.program = launcher;
        game.working_dir = game_dir;
        game.console = ConsoleMode::Inherit;
        const int code = run_and_wait(game);

        // Only now: while the game ran, it owned the settings file.
        if (!consume_patch_request(platform)) return code;

        // The window is made only here, so a pass without a request never
        // sets up any GUI.
        UpdaterWindow window(release_source(args), game_dir, WindowMode::Wrapper);
        window.run(WindowStart::Update);
        if (!window.outcome().start_game) return 0;
    }
}

}  // namespace lumvale
