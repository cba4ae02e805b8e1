/*
 * Replaces the game folder's patcher with a newer verified build and keeps two records of it: the
 * pinned digest and the statement the build came with. The stored statement is read back later,
 * both as the build number to look above and as the source of the pin after an install. An update
 * therefore runs in a fixed order: stage, check, copy beside the target, swap, pin, record.
 */
#include "engine/patcher_update.h"

#include <fstream>
#include <sstream>

#include "agent/agent_files.h"
#include "agent/program_files.h"
#include "engine/self_update.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/self_replace.h"
#include "release/signatures.h"
#include "settings/product.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

fs::path build_record(const fs::path& game_dir, Platform platform) {
    return patcher_folder(game_dir, platform) / PATCHER_BUILD_NAME;
}

// Expects the raw digest bytes, not hex: the encoding to 64 characters happens here.
void write_pin(const fs::path& game_dir, const std::string& sha256) {
    write_file_atomically(patcher_record_path(game_dir), hex_encode(sha256) + "\n");
}

}  // namespace

fs::path patcher_folder(const fs::path& game_dir, Platform platform) {
    return agent_dir(game_dir) / "bin" / platform_id(platform);
}

fs::path patcher_file(const fs::path& game_dir, Platform platform) {
    return patcher_folder(game_dir, platform) / patcher_file_name(platform);
}

// A missing file, a failed read and a parse that throws all end as nullopt, so callers treat a
// damaged record like an absent one. No more than the first 4096 bytes are parsed.
std::optional<BuildStatement> installed_patcher_build(const fs::path& game_dir, Platform platform) noexcept {
    try {
        std::ifstream in(build_record(game_dir, platform), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return parse_build_statement(text.str().substr(0, 4096), BuildKind::Patcher);
    } catch (...) {
        return std::nullopt;
    }
}

// A result with neither field set means there was nothing to do or the run was cancelled;
// `failure` is filled only for a real error.
PatcherUpdateResult update_patcher_build(const fs::path& game_dir, const std::string& base_url, Platform platform,
                                         bool elevated, const std::atomic<bool>* cancel) noexcept {
    PatcherUpdateResult result;
    if (elevated) return result;
    try {
        const fs::path target = patcher_file(game_dir, platform);
        // A folder without the patcher is no installed translation's.
        if (!fs::is_regular_file(target)) return result;
        BuildCheck check;
        check.base_url = base_url;
        check.kind = BuildKind::Patcher;
        check.platform = platform_id(platform);
        const std::optional<BuildStatement> installed = installed_patcher_build(game_dir, platform);
        // Without a record the installed build counts as 0, the lowest number there is.
        check.current = installed ? installed->build : 0;
        check.cancel = cancel;
        const std::optional<BuildStatement> newer = find_newer_build(check);
        if (!newer) return result;
        // Checked before staging, so a statement for a differently named file ends the update with
        // the old patcher untouched.
        if (newer->file != patcher_file_name(platform))
            throw IntegrityError("Сборка патчера названа " + newer->file + " вместо " + patcher_file_name(platform));
        StageOptions options;
        options.cancel = cancel;
        options.selftest = false;  // the patcher has no self-test of its own
        const std::unique_ptr<StagedBuild> staged = stage_verified_build(base_url, *newer, options);
        // Verified through the held handle: what is copied is what was hashed.
        check_held_build(staged->held(), *newer);
        // The new build is first copied under a suffixed name in the target's own folder and made
        // executable there. The target is not touched until the complete file is ready to take its
        // place.
        fs::path sibling = target;
        sibling += SWITCH_STAGED_SUFFIX;
        copy_file_atomically(staged->executable(), sibling);
        make_executable(sibling);
        fs::path aside = target;
        aside += SWITCH_ASIDE_SUFFIX;
        replace_executable(sibling, target, aside);
        // Uses the error code overload because a leftover old file must not turn a finished swap
        // into a failure.
        std::error_code ec;
        fs::remove(aside, ec);
        // The pin from the statement, never from the file.
        write_pin(game_dir, newer->sha256);
        // Written after the swap and the pin: if an earlier step throws, the record still names
        // the old build and the next run looks above that one again.
        write_file_atomically(build_record(game_dir, platform), format_build_statement(*newer));
        result.updated_to = newer->build;
        agent_log(game_dir, "Патчер обновлён до сборки " + std::to_string(newer->build), platform);
    } catch (const UpdateCancelled&) {
    } catch (const std::exception& error) {
        // An error that arrives while the cancel flag is set counts as the cancellation, so it is
        // neither logged nor returned.
        if (cancel && cancel->load()) return result;
        result.failure = std::string("Не удалось обновить патчер: ") + error.what();
        agent_log(game_dir, result.failure, platform);
    } catch (...) {
        result.failure = "Не удалось обновить патчер: неизвестная ошибка";
        agent_log(game_dir, result.failure, platform);
    }
    return result;
}

// The platform selects whose record is read; the `patcher` path matters only when there is no
// statement.
void pin_patcher_after_install(const fs::path& game_dir, const fs::path& patcher, Platform platform) {
    if (const std::optional<BuildStatement> installed = installed_patcher_build(game_dir, platform)) {
        write_pin(game_dir, installed->sha256);
        return;
    }
    record_patcher(game_dir, patcher);
}

}  // namespace lumvale
