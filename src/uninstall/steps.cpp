#include "uninstall/steps.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/agent_files.h"
#include "agent/program_files.h"
#include "agent/takeover.h"
#include "agent/task.h"
#include "agent/translation_state.h"
#include "engine/staging.h"
#include "patching/extras.h"
#include "patching/layout.h"
#include "patching/patch.h"
#include "patching/step_hook.h"
#include "patching/translated.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/utf8.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

constexpr char ORIGINAL_SUFFIX[] = "_original";

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
    // The system's own description (UTF-8 on Windows too) where the code is the system's.
    if (ec.category() == std::system_category()) throw Error(system_error_text(what, path, ec.value()));
    throw Error(what + " " + path_to_utf8(path) + ": " + error_code_text(ec));
}

// An elevated twin deletes and renames through held folders only, never
// through a link anywhere on the path.
void remove_path(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (!changing_without_links()) {
        fs::remove(path, ec);
        return;
    }
    try {
        remove_no_follow(path);
    } catch (...) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
    }
}

void rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (!changing_without_links()) {
        fs::rename(from, to, ec);
        return;
    }
    try {
        rename_no_follow(from, to);
    } catch (...) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
    }
}

void remove_entry(const fs::path& path) {
    if (changing_without_links()) return remove_no_follow(path);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) fail("Не удалось удалить", path, ec);
}

void rename_entry(const fs::path& from, const fs::path& to) {
    if (changing_without_links()) return rename_no_follow(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) fail("Не удалось переименовать", from, ec);
}

// The program's copy set aside: it goes once it has ended (it may be the
// running program), or at the next restart.
void remove_set_aside(const fs::path& aside) {
    std::error_code busy;
    remove_path(aside, busy);
    if (busy) delete_at_restart(aside);
}

// Deletes a file; on Windows one that a running program holds (the elevated
// uninstaller runs from the game folder's update.exe) steps aside and goes
// once it has ended, or at the next restart.
void remove_or_set_aside(const fs::path& path, Platform platform) {
    std::error_code ec;
    remove_path(path, ec);
    if (!ec) return;
    std::error_code type_error;
    if (platform != Platform::Windows || !fs::is_regular_file(fs::symlink_status(path, type_error)))
        fail("Не удалось удалить", path, ec);
    fs::path aside = path;
    aside += LAUNCHER_ASIDE_SUFFIX;
    std::error_code renamed;
    rename_path(path, aside, renamed);
    if (renamed) fail("Не удалось удалить", path, ec);
    remove_set_aside(aside);
}

// The bundle's MacOS folder beside the game folder.
fs::path mac_launcher_dir(const fs::path& game_dir) {
    fs::path dir = game_dir;
    if (!dir.has_filename()) dir = dir.parent_path();  // "…/Resources/" -> "…/Resources"
    return dir.parent_path() / "MacOS";
}

void restore_mac_launchers(const fs::path& game_dir) {
    const fs::path dir = mac_launcher_dir(game_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;

    const std::string suffix = ORIGINAL_SUFFIX;
    std::vector<fs::path> originals;
    fs::directory_iterator it(dir, ec);
    if (ec) fail("Не удалось прочитать папку", dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            originals.push_back(it->path());
    }
    if (ec) fail("Не удалось прочитать папку", dir, ec);

    for (const fs::path& original : originals) {
        const std::string name = original.filename().string();
        const fs::path restored = dir / name.substr(0, name.size() - suffix.size());
        rename_entry(original, restored);
        fs::permissions(restored, fs::perms(0755), fs::perm_options::replace, ec);
        if (ec) fail("Не удалось изменить права", restored, ec);
    }
}

// Targets found translated only by the root's marker (an install that kept
// no record) are recorded now, so that an uninstall cut off half way judges
// them the same when it runs again, after the root is the game's once more.
void remember_translated_targets(const fs::path& game_dir, const std::vector<PatchTarget>& targets,
                                 const std::vector<TargetCheck>& checks) noexcept {
    try {
        InstalledRecord record = read_translated_record(game_dir);
        bool added = false;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (checks[i].content != TargetContent::Translated || checks[i].by_record) continue;
            record.push_back(digest_file(targets[i].name, targets[i].target));
            added = true;
        }
        if (added) write_translated_record(game_dir, record);
    } catch (...) {
        // Only a second, interrupted run would miss it.
    }
}

// The agent folder goes with all its content; but while a data file could
// not be given back, the record that tells it is the translation stays: a
// later run (this uninstall again, an update) would otherwise take it for
// the game's own file and throw its backup, the game's file, away. The same
// holds for the extra files, their record and their backups.
void remove_agent_folder(const fs::path& game_dir, bool keep_record, bool keep_extras) noexcept {
    std::error_code ignored;
    const fs::path folder = agent_dir(game_dir);
    std::vector<fs::path> kept;
    if (keep_record) kept.push_back(TRANSLATED_RECORD_NAME);
    if (keep_extras) kept.insert(kept.end(), {EXTRA_RECORD_NAME, EXTRA_BACKUP_DIR_NAME, EXTRA_FOLDERS_NAME});
    auto is_kept = [&](const fs::path& name) { return std::find(kept.begin(), kept.end(), name) != kept.end(); };
    if (changing_without_links()) {
        // An elevated twin: the folder is held, reached through no link, and
        // everything goes relative to it; a link in its place goes as itself.
        try {
            HeldFolder game(game_dir);
            if (kept.empty() || is_link(folder)) {
                game.remove(AGENT_DIR_NAME);
                return;
            }
            HeldFolder held(folder);
            file_step_reached("uninstall:agent-folder");
            for (const fs::path& name : held.names())
                if (!is_kept(name)) held.remove(name);
            if (held.names().empty()) held.remove_self();
        } catch (...) {
            // A folder reached through a link, or one that cannot be opened, stays.
        }
        return;
    }
    // A link in the folder's place goes as itself (remove_tree never enters one).
    if (kept.empty() || is_link(folder)) {
        remove_tree(folder);
        return;
    }
    file_step_reached("uninstall:agent-folder");
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored))
        if (!is_kept(it->path().filename())) entries.push_back(it->path());
    for (const fs::path& entry : entries) remove_tree(entry);
    fs::remove(folder, ignored);  // only when nothing was kept after all
}

// A build of the program in the moved launcher's place (left by an older
// build) is never put back as the game's launcher: it goes, and the user
// hears that the game's own launcher is missing.
void refuse_program_as_launcher(const fs::path& original, const fs::path& launcher) {
    const std::optional<bool> program = is_program_build(original);
    if (!program) throw Error("Не удалось прочитать " + path_to_utf8(original));
    if (!*program) return;
    remove_entry(original);
    throw Error(program_in_moved_launcher(launcher));
}

// The record's entries of targets found missing go: a file the game brings
// back there later is a new game file like any other.
void forget_absent_targets(const fs::path& game_dir, const std::vector<PatchTarget>& targets,
                           const std::vector<TargetCheck>& checks) noexcept {
    try {
        const InstalledRecord record = read_translated_record(game_dir);
        InstalledRecord kept;
        for (const InstalledFile& file : record) {
            bool absent = false;
            for (std::size_t i = 0; i < targets.size(); ++i)
                absent = absent || (targets[i].name == file.name && checks[i].content == TargetContent::Missing);
            if (!absent) kept.push_back(file);
        }
        if (kept.size() != record.size()) write_translated_record(game_dir, kept);
    } catch (...) {
        // An entry left matches nothing but the translated file it names.
    }
}

}  // namespace

std::string program_in_moved_launcher(const fs::path& launcher) {
    return "в deltarune_original.exe оказалась копия программы обновления, а не запускающий файл игры: она удалена, "
           "а " +
           path_to_utf8(launcher) +
           " не восстановлен. Восстановите файлы игры её проверкой в магазине (в Steam: «Свойства» → «Установленные "
           "файлы» → «Проверить целостность файлов игры»).";
}

void remove_user_temp_leftovers(bool keep_archive) noexcept {
    remove_stale_staging();
    if (!keep_archive) remove_user_kept_download();
}

std::vector<std::string> restore_backups(const fs::path& game_dir, Platform platform) {
    std::vector<std::string> errors;
    const std::vector<PatchTarget> targets = platform_targets(game_dir, platform).targets;
    // The targets as they are judged: one that changes later (a game update
    // meanwhile) is no longer the translated file its backup belongs to.
    std::vector<std::optional<FileStamp>> stamps;
    for (const PatchTarget& target : targets) stamps.push_back(file_stamp(target.target));
    std::vector<TargetCheck> checks;
    try {
        checks = check_targets(game_dir, platform);
    } catch (const std::exception& error) {
        // Without knowing which backup belongs to its target, none is touched.
        for (const PatchTarget& target : targets)
            if (entry_exists(target.backup))
                errors.push_back("Восстановление " + target.name + ": " + error_text(error));
        return errors;
    }
    remember_translated_targets(game_dir, targets, checks);

    // A target the game no longer has is absent: the translation never
    // removes one, so its backup belongs to an older build of the game and
    // goes, nothing is put in its place, and the record forgets it.
    forget_absent_targets(game_dir, targets, checks);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const PatchTarget& target = targets[i];
        const TargetContent content = checks[i].content;
        try {
            if (!entry_exists(target.backup)) {
                if (content == TargetContent::Translated)
                    throw Error("не найдена резервная копия файла игры " + path_to_utf8(target.backup));
                continue;
            }
            if (content == TargetContent::GameFile || content == TargetContent::Missing) {
                // The game replaced the translated file since the install, or
                // its new build has no such file: that stays so, and the
                // backup of the older build goes.
                remove_entry(target.backup);
                continue;
            }
            file_step_reached("restore:" + target.name + ":staged");
            if (file_stamp(target.target) != stamps[i])
                throw Error("файл игры изменился во время удаления: " + path_to_utf8(target.target));
            // The backup is the game's file of this very build and goes
            // anyway: renamed into place in one step, it needs no free space,
            // and a crash leaves either the backup or the restored file.
            replace_file(target.backup, target.target);
            file_step_reached("restore:" + target.name + ":done");
        } catch (const std::exception& error) {
            errors.push_back("Восстановление " + target.name + ": " + error_text(error));
        }
    }
    return errors;
}

void restore_original_executable(const fs::path& game_dir, Platform platform) {
    if (platform == Platform::Mac) {
        restore_mac_launchers(game_dir);
        return;
    }
    const fs::path original = game_dir / ORIGINAL_LAUNCHER_NAME;
    const fs::path launcher = game_dir / GAME_LAUNCHER_NAME;
    if (!entry_exists(original)) {
        // Nothing to put back; but the program standing in for a launcher
        // that is gone leaves a game that does not start, and the user must
        // hear of it.
        if (entry_exists(launcher) && is_program_build(launcher).value_or(false))
            throw Error("Не найден запускающий файл игры " + path_to_utf8(original));
        return;
    }
    if (entry_exists(launcher)) {
        // The launcher as it is judged: a game update may bring its own at any moment.
        const std::optional<FileStamp> judged = file_stamp(launcher);
        const std::optional<bool> program = is_program_build(launcher);
        if (!program) throw Error("Не удалось прочитать " + path_to_utf8(launcher));
        if (!*program) {
            // A game update brought its own launcher: it stays, and the
            // launcher of the older build goes.
            remove_entry(original);
            return;
        }
        refuse_program_as_launcher(original, launcher);
        file_step_reached("restore:launcher:staged");
        // The program may be running from this very file (DELTARUNE.exe
        // --uninstall): Windows lets a running program be renamed, not
        // replaced, so it steps aside first and goes once it has ended.
        fs::path aside = launcher;
        aside += LAUNCHER_ASIDE_SUFFIX;
        rename_entry(launcher, aside);
        file_step_reached("restore:launcher:aside");
        if (file_stamp(aside) != judged) {
            // What stepped aside is the game's new launcher, put there since
            // it was judged: it goes back and stays, as above.
            rename_entry(aside, launcher);
            remove_entry(original);
            return;
        }
        try {
            rename_entry(original, launcher);
        } catch (...) {
            std::error_code ignored;
            rename_path(aside, launcher, ignored);
            throw;
        }
        remove_set_aside(aside);
        return;
    }
    refuse_program_as_launcher(original, launcher);
    rename_entry(original, launcher);
    // An uninstall cut off after setting the program's copy aside left it.
    fs::path aside = launcher;
    aside += LAUNCHER_ASIDE_SUFFIX;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(aside, ec)) && is_program_build(aside).value_or(false))
        remove_set_aside(aside);
}

bool is_game_launcher(const fs::path& game_dir, const fs::path& file, Platform platform) {
    auto normal = [platform](const fs::path& path) {
        std::error_code ec;
        fs::path full = resolve_path(path, ec);
        if (ec) full = path.lexically_normal();
        std::string text = path_to_utf8(full.make_preferred());
        return platform == Platform::Windows ? ascii_lower(text) : text;
    };
    const std::string own = normal(file);
    return own == normal(game_launcher(game_dir, platform)) || own == normal(moved_launcher(game_dir, platform));
}

bool remove_agent_home_forcefully(Platform platform, const UninstallStepHooks& hooks) {
    // Only the program's own files, never a recursive delete of the folder,
    // and nothing marked for deletion at restart: the folder is the user's to
    // change, and a path queued for boot is deleted by the system with full
    // rights after the user may have put a junction on the way.
    for (int attempt = 0; attempt < REMOVE_TREE_ATTEMPTS; ++attempt) {
        if (remove_agent_home_files(platform)) return true;
        hooks.pause(REMOVE_TREE_PAUSE);
    }
    return false;
}

std::vector<std::string> do_uninstall(const fs::path& game_dir, AgentRemoval agent, Platform platform,
                                      const UninstallStepHooks& hooks) {
    const bool remove_agent = agent == AgentRemoval::Remove;
    std::vector<std::string> errors;
    // Looked at before anything is touched.
    const bool no_game = !game_present(game_dir, platform);

    if (remove_agent) {
        try {
            // A non-zero status of the delete command only means no task existed.
            remove_agent_task(game_dir, platform);
        } catch (const std::exception& error) {
            errors.push_back(std::string("Служба: ") + error_text(error));
        }
    }
    // The agent home serves every game folder's task: it and its agents stay
    // while another folder's task remains.
    const AgentHomeUsers home_users = agent_home_users(game_dir, platform);
    const bool home_in_use = home_users.in_use();
    if (remove_agent && !home_in_use) {
        try {
            kill_agent_process(platform);
            hooks.pause(AGENT_PAUSE);
        } catch (const std::exception& error) {
            errors.push_back(std::string("Остановка агента: ") + error_text(error));
        }
    }

    // The installed version goes before the first file is touched: an
    // uninstall cut off half way (a crash, a power cut) leaves a game the
    // next update must repair, not one it calls up to date. The whole reset
    // follows at the end as before, and reports its failure there.
    // This folder's own record says so first; the settings keys the game
    // reads then name what another folder of the player still has.
    try {
        std::error_code ec;
        if (fs::is_directory(agent_dir(game_dir), ec)) write_folder_version(game_dir, "0", platform);
    } catch (...) {
    }
    try {
        forget_installed_version(game_dir, platform);
    } catch (...) {
        // The reset at the end tries again and reports it.
    }
    file_step_reached("uninstall:reset");

    // A killed update's temporary siblings hold translated bytes; each one
    // is a copy, never the only name of a game file.
    remove_install_leftovers(game_dir);

    const std::vector<std::string> restore_errors = restore_backups(game_dir, platform);
    file_step_reached("uninstall:launcher");
    if (no_game) errors.push_back(NO_GAME_IN_FOLDER + path_to_utf8(game_dir) + ": её файлы не восстановлены");
    errors.insert(errors.end(), restore_errors.begin(), restore_errors.end());
    const ExtraRestore extras = restore_extra_files(game_dir);
    errors.insert(errors.end(), extras.errors.begin(), extras.errors.end());

    try {
        restore_original_executable(game_dir, platform);
    } catch (const std::exception& error) {
        errors.push_back(std::string("Восстановление запускающего файла: ") + error_text(error));
    }
    // Every build of the program the switches left beside its copies.
    for (const char* copy : {UPDATE_CLIENT_NAME, GAME_LAUNCHER_NAME})
        remove_switch_leftovers(game_dir / copy, platform);

    for (const std::string& name : translation_files(platform)) {
        const fs::path file = game_dir / name;
        // Settled above when the install recorded it (a game file it replaced is back).
        if (std::find(extras.handled.begin(), extras.handled.end(), name) != extras.handled.end()) continue;
        try {
            if (entry_exists(file)) remove_or_set_aside(file, platform);
        } catch (const std::exception& error) {
            errors.push_back("Удаление " + name + ": " + error_text(error));
        }
    }

    remove_agent_folder(game_dir, !restore_errors.empty(), !extras.errors.empty());

    // What the updates left in the user's temporary folder: the staging of
    // runs that no longer run and, once no other game folder relies on the
    // agent (this was the last translation), the kept archive. An elevated
    // run deletes nothing there.
    bool elevated = false;
    try {
        elevated = is_user_admin();
    } catch (...) {
    }
    if (!elevated) remove_user_temp_leftovers(home_in_use);

    // Another folder's task keeps the agent by design; a task list that
    // cannot be read keeps it too, and the user must hear that it stayed.
    if (remove_agent && !home_users.failure.empty()) errors.push_back(AGENT_KEPT_UNREAD_TASKS + home_users.failure);
    try {
        if (!home_in_use && !remove_agent_home_forcefully(platform, hooks))
            errors.push_back(AGENT_LEFT_IN_PLACE + path_to_utf8(agent_home(platform)));
    } catch (const std::exception& error) {
        errors.push_back(std::string("Удаление агента: ") + error_text(error));
    }

    try {
        forget_installed_version(game_dir, platform);
    } catch (const std::exception& error) {
        errors.push_back(std::string("Сброс настроек: ") + error_text(error));
    }

    return errors;
}

}  // namespace lumvale
