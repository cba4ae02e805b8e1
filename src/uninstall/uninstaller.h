// The uninstaller role: confirmation, elevation on Windows, the uninstall
// steps (steps.h), the report, and the deletion of the program itself.
#pragma once

#include <filesystem>
#include <string>

#include "agent/install.h"
#include "settings/options.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr char UNINSTALL_TITLE[] = "Удаление перевода Lumvale";
inline constexpr char UNINSTALL_QUESTION[] = "Удалить русификатор DELTARUNE от Lumvale?";
inline constexpr char UNINSTALL_QUESTION_DETAILS[] =
    "Оригинальные файлы игры будут восстановлены, а служба автообновления (если установлена) — удалена.";
inline constexpr char UNINSTALL_CONFIRM_BUTTON[] = "Удалить";
inline constexpr char UNINSTALL_CANCEL_BUTTON[] = "Отмена";
inline constexpr char UNINSTALL_DONE[] = "Перевод Lumvale удалён. Оригинальные файлы игры восстановлены.";
inline constexpr char UNINSTALL_DONE_WITH_ERRORS[] = "Перевод удалён, но с замечаниями.";

struct UninstallHooks {
    Pause pause = sleep_pause;         // the waits of the uninstall steps
    std::filesystem::path executable;  // empty: the running executable (elevated, then deleted)
};

// Parameters of the elevated restart: --uninstall --install-dir "<game folder>"
// and this user's settings file and agent home (--ini-path, --agent-home),
// quoted by the Windows rules so that they arrive unchanged.
std::string elevated_uninstall_parameters(const std::filesystem::path& game_dir, Platform platform = host_platform());

// --uninstall and the own-name uninstaller. Always 0, but for an elevated
// twin that ran the uninstall: UNINSTALL_TWIN_RAN, for the user's run that
// started it and waits for it (it then resets the user's settings).
int run_uninstaller(const Options& args, const std::filesystem::path& game_dir, Platform platform = host_platform(),
                    const UninstallHooks& hooks = {});

}  // namespace lumvale
