// Launcher takeover (Windows): the program stands in DELTARUNE.exe and the
// game's own launcher is kept as deltarune_original.exe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "patching/layout.h"
#include "platform/platform.h"

namespace lumvale {

// The running executable: absolute, symbolic links resolved.
std::filesystem::path agent_binary();

// Bytes that every build of the program carries in its executable, and that
// no game file holds: the mark by which any build, older or newer than the
// running one, is told from the game's own launcher.
extern const unsigned char PROGRAM_SIGNATURE[];
inline constexpr std::size_t PROGRAM_SIGNATURE_SIZE = 32;

// Whether `file` is a build of the program (it holds PROGRAM_SIGNATURE).
// Empty when the file cannot be opened or read. Never throws.
std::optional<bool> is_program_build(const std::filesystem::path& file) noexcept;

// Whether DELTARUNE.exe holds the same bytes as `source` (sizes first, then
// SHA-256). Always true off Windows; every error counts as a mismatch. The
// last content comparison is remembered by both files' paths, sizes and
// modification times, so the agent, which asks every few seconds while the
// game runs, hashes the two executables again only when one has changed.
bool launcher_matches(const std::filesystem::path& game_dir, const std::filesystem::path& source,
                      Platform platform = host_platform()) noexcept;
// launcher_matches against the running executable.
bool launcher_matches_agent(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

// Keep a launcher that is no build of the program (is_program_build) as
// deltarune_original.exe, then copy `source` over update.exe and
// DELTARUNE.exe (content, times, permission bits); a launcher that a game
// update puts in place meanwhile is kept in its turn before the program goes
// over it. Does nothing off Windows.
// Throws Error when `source` is missing or DELTARUNE.exe cannot be read (no
// change made in either case) or when a copy fails (earlier copies stay).
void take_over_launcher(const std::filesystem::path& game_dir, const std::filesystem::path& source,
                        Platform platform = host_platform());
// take_over_launcher from the running executable.
void restore_windows_update_client(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The name the uninstall moves the program's copy in DELTARUNE.exe to before
// it puts the game's launcher in its place (DELTARUNE.exe.lumvale-old).
inline constexpr char LAUNCHER_ASIDE_SUFFIX[] = ".lumvale-old";

// An uninstall cut off between those two steps leaves no DELTARUNE.exe: the
// program's copy set aside goes back, beside the game's launcher it was
// about to give way to, so the game starts again. Nothing happens while
// DELTARUNE.exe exists, and on macOS. Never throws.
void return_launcher_set_aside(const std::filesystem::path& game_dir, Platform platform = host_platform()) noexcept;

}  // namespace lumvale
