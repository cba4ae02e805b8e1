// The game's launcher: started as DELTARUNE.exe, the program runs the game's
// own launcher (moved aside to deltarune_original.exe), and when the game has
// asked for an update it opens the updater window and can start the game again.
#pragma once

#include <filesystem>

#include "app/options.h"
#include "patching/layout.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr char MISSING_GAME_MESSAGE[] = "Не найден deltarune_original.exe рядом с DELTARUNE.exe.";
inline constexpr unsigned MISSING_GAME_STYLE = 16;  // MB_ICONERROR, a single OK button

// 1 when the moved launcher is missing (with a message box on Windows); the
// game's exit code when it ended without asking for an update; 0 when the
// update window closed without "Запустить игру". Runs while the guard is held.
int run_game_wrapper(const Options& args, const std::filesystem::path& game_dir, Platform platform = host_platform());

}  // namespace lumvale
