// Putting a verified new build of the program in place of every copy:
// update.exe and, where the game is taken over, DELTARUNE.exe in the game
// folder (never the game's own launcher), the agent in the agent home, and
// the running program's own file. Each copy is replaced by one rename of a
// flushed sibling (on Windows, the old file renamed aside first), so a copy
// is always the old build or the new one. A journal in the agent folder
// names the build being put in place until every copy holds it; the next
// run of any role finishes it from a copy that already holds the new bytes,
// or undoes it (puts back a copy left aside) when none does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/program_files.h"
#include "engine/self_update.h"
#include "platform/platform.h"

namespace lumvale {

inline constexpr char SWITCH_JOURNAL_NAME[] = "program_switch.txt";  // in the agent folder

struct ProgramCopy {
    std::string name;  // "update", "launcher", "agent", "running": the step points' names
    std::filesystem::path path;
};

// The copies of the program there are for this game folder: update.exe and
// DELTARUNE.exe only in the Windows layout, DELTARUNE.exe only while it is a
// build of the program with the game's launcher kept beside it; the agent
// home's agent when it is there; `running` when it is none of these and a
// build of the program. Never fails.
std::vector<ProgramCopy> program_copies(const std::filesystem::path& game_dir, Platform platform,
                                        const std::filesystem::path& running) noexcept;

// The build recorded for the game folder's copies (and the agent home's),
// nullopt when none is recorded or the record cannot be read.
std::optional<BuildStatement> recorded_program_build(const std::filesystem::path& record) noexcept;
std::filesystem::path game_program_record(const std::filesystem::path& game_dir);
std::filesystem::path home_program_record(Platform platform);
std::filesystem::path switch_journal(const std::filesystem::path& game_dir);

struct SwitchOutcome {
    std::vector<std::string> replaced;  // names of the copies that now hold the new build
    bool agent_replaced = false;        // the agent home's copy was one of them
};

// The journal, then every copy from `build` (held and verified), then the
// records; the journal goes last. Throws Error when a copy cannot be
// replaced: the copies done hold the new build, the others the old one, and
// the journal stays for the next run.
SwitchOutcome switch_program(const std::filesystem::path& game_dir, StagedBuild& build, Platform platform,
                             const std::filesystem::path& running);

// What a run does first: a copy left aside with nothing in its place goes
// back; the leftovers of earlier switches go (an aside still running on
// Windows stays until a later start); then the build the journal or the
// agent home's record names, when it is above this folder's record, is put
// in place of the other copies from a copy that holds exactly its bytes.
// Where no copy holds them, the journal goes (nothing was switched). A
// running build above every recorded one (a newer program the player
// started by hand) is never taken back: its own file becomes the build
// recorded, and the others follow it. The build now recorded for the
// folder, nullopt when none. `running_build` 0: the running program's.
// Never fails.
std::optional<std::uint64_t> finish_program_switch(const std::filesystem::path& game_dir, Platform platform,
                                                   const std::filesystem::path& running,
                                                   std::uint64_t running_build = 0) noexcept;

}  // namespace lumvale
