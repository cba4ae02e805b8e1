// The game folder as the update suites lay it out (the Windows layout): the
// four patch targets, their data files, the backups an install keeps, and
// the bytes the stand-in patcher turns one into the other with.
#pragma once

#include <string>

namespace lumvale::test {

inline constexpr const char* TARGETS[] = {"ch_sel", "ch1", "ch3", "ch4"};
inline constexpr const char* TARGET_FILES[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                                               "chapter4_windows/data.win"};
inline constexpr const char* BACKUP_FILES[] = {"data.orig.win", "chapter1_windows/data.orig.win",
                                               "chapter3_windows/data.orig.win", "chapter4_windows/data.orig.win"};

// Target i's own file in the game, and its patch description in a release.
inline std::string game_bytes(int i) { return std::string("GAME-") + TARGETS[i] + "\n"; }
inline std::string patch_description(int i) { return std::string("lumvale_translation_version ") + TARGETS[i] + "\n"; }

}  // namespace lumvale::test
