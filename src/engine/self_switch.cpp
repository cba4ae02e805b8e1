#include "engine/self_switch.h"

#include <fstream>
#include <sstream>

#include "agent/agent_files.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "patching/layout.h"
#include "patching/step_hook.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/self_replace.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

bool same_file(const fs::path& a, const fs::path& b) noexcept {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// Every place a copy may stand, there or not: what a torn switch may have
// left without its file.
std::vector<ProgramCopy> copy_places(const fs::path& game_dir, Platform platform, const fs::path& running) {
    std::vector<ProgramCopy> places;
    if (platform == Platform::Windows) {
        places.push_back({"update", game_dir / UPDATE_CLIENT_NAME});
        places.push_back({"launcher", game_dir / GAME_LAUNCHER_NAME});
    }
    places.push_back({"agent", agent_executable(platform)});
    if (!running.empty()) places.push_back({"running", running});
    return places;
}

bool holds_build(const fs::path& path, const BuildStatement& build) noexcept {
    try {
        PinnedFile held(path);
        check_held_build(held, build);
        return true;
    } catch (...) {
        return false;
    }
}

std::string read_small(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str().substr(0, 4096);
}

// `source` over `copy` through a flushed sibling and one rename.
void replace_copy(const fs::path& source, const ProgramCopy& copy) {
    const std::string point = "self-switch:" + copy.name;
    const fs::path staged = with_suffix(copy.path, SWITCH_STAGED_SUFFIX);
    copy_file_atomically(source, staged);
    make_executable(staged);
    file_step_reached(point + ":staged");
    replace_executable(staged, copy.path, with_suffix(copy.path, SWITCH_ASIDE_SUFFIX),
                       [&] { file_step_reached(point + ":aside"); });
    file_step_reached(point + ":done");
}

void write_record(const fs::path& record, const BuildStatement& build) {
    fs::create_directories(record.parent_path());
    write_file_atomically(record, format_build_statement(build));
}

}  // namespace

std::vector<ProgramCopy> program_copies(const fs::path& game_dir, Platform platform, const fs::path& running) noexcept {
    std::vector<ProgramCopy> copies;
    try {
        for (ProgramCopy& place : copy_places(game_dir, platform, running)) {
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(place.path, ec))) continue;
            // The game's own launcher is never a copy.
            if (place.name == "launcher" &&
                (!is_program_build(place.path).value_or(false) ||
                 !fs::is_regular_file(fs::symlink_status(game_dir / ORIGINAL_LAUNCHER_NAME, ec))))
                continue;
            if (place.name == "running") {
                bool listed = false;
                for (const ProgramCopy& copy : copies) listed = listed || same_file(copy.path, place.path);
                if (listed || !is_program_build(place.path).value_or(false)) continue;
            }
            copies.push_back(std::move(place));
        }
    } catch (...) {
    }
    return copies;
}

std::optional<BuildStatement> recorded_program_build(const fs::path& record) noexcept {
    try {
        const std::string text = read_small(record);
        if (text.empty()) return std::nullopt;
        return parse_build_statement(text, BuildKind::Program);
    } catch (...) {
        return std::nullopt;
    }
}

fs::path game_program_record(const fs::path& game_dir) { return agent_dir(game_dir) / PROGRAM_RECORD_NAME; }
fs::path home_program_record(Platform platform) { return agent_home(platform) / PROGRAM_RECORD_NAME; }
fs::path switch_journal(const fs::path& game_dir) { return agent_dir(game_dir) / SWITCH_JOURNAL_NAME; }

SwitchOutcome switch_program(const fs::path& game_dir, StagedBuild& build, Platform platform, const fs::path& running) {
    const BuildStatement& statement = build.statement();
    // The staged file is the one verified: check it once more through the
    // handle before a copy is made of it.
    check_held_build(build.held(), statement);
    write_record(switch_journal(game_dir), statement);
    file_step_reached("self-switch:journal");
    SwitchOutcome outcome;
    for (const ProgramCopy& copy : program_copies(game_dir, platform, running)) {
        if (!holds_build(copy.path, statement)) replace_copy(build.executable(), copy);
        outcome.replaced.push_back(copy.name);
        if (copy.name == "agent") {
            outcome.agent_replaced = true;
            write_record(home_program_record(platform), statement);
        }
    }
    write_record(game_program_record(game_dir), statement);
    file_step_reached("self-switch:recorded");
    std::error_code ec;
    fs::remove(switch_journal(game_dir), ec);
    return outcome;
}

std::optional<std::uint64_t> finish_program_switch(const fs::path& game_dir, Platform platform, const fs::path& running,
                                                   std::uint64_t running_build) noexcept {
    if (running_build == 0) running_build = running_program_build();
    std::optional<BuildStatement> folder;
    try {
        // A copy renamed aside with nothing in its place goes back first:
        // the game and the agent start again whatever follows.
        for (const ProgramCopy& place : copy_places(game_dir, platform, running)) {
            const fs::path aside = with_suffix(place.path, SWITCH_ASIDE_SUFFIX);
            const fs::path staged = with_suffix(place.path, SWITCH_STAGED_SUFFIX);
            std::error_code ec;
            if (!entry_exists(place.path) && fs::is_regular_file(fs::symlink_status(aside, ec))) {
                try {
                    replace_file(aside, place.path);
                } catch (...) {
                }
            }
            fs::remove(staged, ec);
            // The old file, once nothing runs from it (Windows refuses to
            // delete a running program's file: it goes at a later start).
            if (entry_exists(place.path)) fs::remove(aside, ec);
        }

        folder = recorded_program_build(game_program_record(game_dir));
        std::optional<BuildStatement> target = folder;
        const fs::path journal = switch_journal(game_dir);
        for (const auto& candidate :
             {recorded_program_build(journal), recorded_program_build(home_program_record(platform))}) {
            if (candidate && (!target || candidate->build > target->build)) target = candidate;
        }
        if (!target) return std::nullopt;
        if (running_build > target->build) {
            // Never back to an older build: the running one is the newest
            // seen here, and its own file is what the copies follow.
            if (running.empty() || !is_program_build(running).value_or(false))
                return folder ? std::optional<std::uint64_t>(folder->build) : std::nullopt;
            BuildStatement own;
            own.platform = running_program_platform();
            own.build = running_build;
            own.size = fs::file_size(running);
            own.sha256 = file_sha256(running);
            const std::string name = path_to_utf8(running.filename());
            own.file = plain_build_file_name(name) ? name : std::string("program");
            target = own;
        }

        const std::vector<ProgramCopy> copies = program_copies(game_dir, platform, running);
        const ProgramCopy* source = nullptr;
        std::vector<const ProgramCopy*> behind;
        for (const ProgramCopy& copy : copies) {
            if (holds_build(copy.path, *target)) {
                if (!source) source = &copy;
            } else {
                behind.push_back(&copy);
            }
        }
        std::error_code ec;
        if (!source) {
            // Killed before the first copy: nothing to finish.
            fs::remove(journal, ec);
            return folder ? std::optional<std::uint64_t>(folder->build) : std::nullopt;
        }
        // The source stays held (nobody may change it on Windows) while it is copied.
        PinnedFile held(source->path);
        check_held_build(held, *target);
        for (const ProgramCopy* copy : behind) replace_copy(source->path, *copy);
        for (const ProgramCopy& copy : copies) {
            if (copy.name == "agent") write_record(home_program_record(platform), *target);
        }
        write_record(game_program_record(game_dir), *target);
        folder = target;
        fs::remove(journal, ec);
    } catch (...) {
        // The journal stays: the next start goes on from here.
    }
    return folder ? std::optional<std::uint64_t>(folder->build) : std::nullopt;
}

}  // namespace lumvale
