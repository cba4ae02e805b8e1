#include "patching/patch.h"

#include <system_error>

#include "patching/extras.h"
#include "patching/layout.h"
#include "patching/step_hook.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// A path as the user sees it in a message: absolute, in the platform's notation.
std::string shown(const fs::path& path) {
    return path_to_utf8(absolute_path(path).lexically_normal().make_preferred());
}

void check(const std::error_code& error, const std::string& what, const fs::path& path) {
    if (error) throw Error(system_error_text(what, path, error.value()));
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    check(error, "Не удалось создать папку", folder);
}

void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    check(error, "Не удалось удалить", path);
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = resolve_path(path, error);
    check(error, "Не удалось определить путь", path);
    return result;
}

bool is_time_check_code(int code) { return code == 204 || code == 205 || code == 206; }

// The build judged the target (the game's file or the translation) and made
// its output from it or from its backup; anything else there now must stay.
void check_unchanged(const BuildResult& result) {
    if (!result.target_stamp || file_stamp(result.target) == result.target_stamp) return;
    throw Error("Файл игры изменился во время обновления: " + shown(result.target) +
                ". Запустите обновление ещё раз.");
}

}  // namespace

std::string patcher_file_name(Platform platform) { return platform == Platform::Mac ? "Datamend" : "Datamend.exe"; }

fs::path patch_root(const fs::path& unpacked) {
    if (is_folder(unpacked / "patch")) return unpacked / "patch";
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error))
        if (it->path().filename() != "__MACOSX") entries.push_back(it->path());
    check(error, "Не удалось прочитать папку", unpacked);
    if (entries.size() == 1 && is_folder(entries.front()) && is_folder(entries.front() / "ch_sel"))
        return entries.front();
    return unpacked;
}

int run_patcher(const fs::path& patcher, const fs::path& source, const fs::path& patch_file, const fs::path& output,
                bool skip_timecheck, Platform platform, const std::atomic<bool>* cancel) {
    const fs::path program = resolved(patcher);
    if (platform == Platform::Mac) {
        std::error_code error;
        fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, error);
        check(error, "Не удалось изменить права", program);
    }
    ProcessSpec spec;
    spec.program = program;
    spec.args = {"--data-path", path_to_utf8(resolved(source)), "--patcher-file", path_to_utf8(resolved(patch_file))};
    if (skip_timecheck) spec.args.push_back("--skip-timecheck");
    spec.args.push_back("--output");
    spec.args.push_back(path_to_utf8(resolved(output)));
    spec.working_dir = program.parent_path();
    spec.console = ConsoleMode::HiddenOwn;
    if (!cancel) return run_and_wait(spec);
    const std::optional<int> code = run_and_wait(spec, *cancel);
    if (!code) throw UpdateCancelled();
    return *code;
}

std::vector<BuildResult> build_patched_files(const fs::path& game_dir, const fs::path& release_dir,
                                             const fs::path& patcher_dir, const fs::path& output_dir,
                                             const PatchProgress& progress, const std::atomic<bool>* cancel,
                                             Platform platform) {
    const fs::path patcher = patcher_dir / patcher_file_name(platform);
    if (!entry_exists(patcher)) throw Error("Не найден компонент обновления: " + shown(patcher));
    const PlatformTargets table = platform_targets(game_dir, platform);
    // The targets as they are judged here: taken first, so that a change at
    // any later moment shows at the install.
    std::vector<std::optional<FileStamp>> stamps;
    for (const PatchTarget& row : table.targets) stamps.push_back(file_stamp(row.target));
    // Which backups belong to the file their target holds now.
    const std::vector<TargetCheck> checks = check_targets(game_dir, platform);

    std::vector<BuildResult> results;
    int index = 0;
    for (const PatchTarget& row : table.targets) {
        ++index;
        if (cancel && cancel->load()) throw UpdateCancelled();
        const fs::path description = release_dir / row.name / table.patch_filename;
        if (!entry_exists(description)) throw Error("В patch.zip отсутствует " + row.name + "/" + table.patch_filename);
        if (!entry_exists(row.target)) throw Error("Не найден файл игры: " + shown(row.target));
        const fs::path output = output_dir / (row.name + table.output_suffix);

        // Our translated file is never patched again: only its backup, the
        // game's file it was made from, is a source. The game's own file
        // (new, or delivered by a game update over ours) is the only source
        // otherwise; a backup beside it belongs to another build of the game.
        std::vector<fs::path> candidates;
        if (checks[static_cast<std::size_t>(index - 1)].content == TargetContent::Translated) {
            if (!entry_exists(row.backup))
                throw Error("Не найдена резервная копия файла игры: " + shown(row.backup));
            candidates.push_back(row.backup);
        } else {
            candidates.push_back(row.target);
        }

        int code = 0;
        std::optional<BuildResult> done;
        for (const fs::path& candidate : candidates) {
            remove_file(output);
            code = run_patcher(patcher, candidate, description, output, false, platform, cancel);
            if (is_time_check_code(code)) {
                remove_file(output);
                code = run_patcher(patcher, candidate, description, output, true, platform, cancel);
            }
            if (code == 0 && entry_exists(output)) {
                done = BuildResult{output, row.target, row.backup, candidate == row.target,
                                   stamps[static_cast<std::size_t>(index - 1)]};
                break;
            }
        }
        if (!done) throw Error("Не удалось пропатчить " + row.name + ", код " + std::to_string(code));
        results.push_back(*done);
        if (progress) progress(62 + 7 * index, "Подготовлен патч: " + row.name);
    }
    return results;
}

void install_patched_files(const std::vector<BuildResult>& results, const fs::path& release_dir,
                           const fs::path& game_dir, const std::atomic<bool>* cancel, Platform platform) {
    if (cancel && cancel->load()) throw UpdateCancelled();
    // Nothing is installed when a target changed since the build, and each
    // one is looked at again just before its new file is renamed over it.
    for (const BuildResult& result : results) check_unchanged(result);
    // Each file is replaced through a flushed temporary sibling, and the
    // game's own file is saved before its target is touched, so a crash at
    // any moment leaves either the old or the new file, never a torn one.
    //
    // The record of translated files keeps accepting the files installed
    // before until every target is in place, and a new file is added to it
    // before it replaces its target: whatever moment a crash picks, each
    // target holds a recorded translated file or the game's own one.
    InstalledRecord record = read_translated_record(game_dir);
    InstalledRecord installed;
    // The output is named after its target: "<name><output suffix>".
    auto name_of = [](const BuildResult& result) { return path_to_utf8(result.output.stem()); };
    // A translated target built from its backup that the record does not
    // know yet (installed by a build that kept no record) is recorded first,
    // so that it stays ours until its new file is in place.
    bool adopted = false;
    for (const BuildResult& result : results) {
        if (result.used_current || matches_record(record, name_of(result), result.target)) continue;
        record.push_back(digest_file(name_of(result), result.target));
        adopted = true;
    }
    if (adopted) write_translated_record(game_dir, record);
    for (const BuildResult& result : results) {
        const std::string name = name_of(result);
        check_unchanged(result);
        if (result.used_current) {
            make_folders(result.backup.parent_path());
            link_or_copy_atomically(result.target, result.backup);
            file_step_reached("install:" + name + ":backup");
        }
        Sha256 digest;
        CopyHooks hooks;
        hooks.on_block = [&digest](std::string_view block) { digest.update(block); };
        hooks.before_rename = [&](const fs::path& staged) {
            file_step_reached("install:" + name + ":staged");
            installed.push_back(describe_file(name, staged, digest.hex()));
            record.push_back(installed.back());
            write_translated_record(game_dir, record);
            // The game may have put a new file there while ours was copied
            // (and, where the target was the game's file, while it was kept
            // as the backup): that file stays. Looked at last, next to the
            // rename; an entry for a file that never went in matches nothing
            // but that file's own bytes.
            check_unchanged(result);
        };
        copy_file_atomically(result.output, result.target, hooks);
        file_step_reached("install:" + name + ":done");
    }
    if (!results.empty()) {
        // Only what the targets hold now; targets this install did not touch keep their entries.
        InstalledRecord current = installed;
        for (const InstalledFile& file : record) {
            bool replaced = false;
            for (const InstalledFile& now : installed) replaced = replaced || now.name == file.name;
            if (!replaced) current.push_back(file);
        }
        write_translated_record(game_dir, current);
    }

    file_step_reached("install:extra");
    // The copy trees and ru_data.json, the game's files they replace kept.
    install_extra_files(release_dir, game_dir, platform);
}

void copy_tree_contents(const fs::path& source, const fs::path& destination) {
    if (!is_folder(source)) return;
    make_folders(destination);
    std::error_code error;
    for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
        const fs::path target = destination / it->path().lexically_relative(source);
        std::error_code type_error;
        if (it->is_directory(type_error)) {
            make_folders(target);
        } else {
            make_folders(target.parent_path());
            copy_file_atomically(it->path(), target);
        }
    }
    check(error, "Не удалось прочитать папку", source);
}

void remove_install_leftovers(const fs::path& game_dir) noexcept {
    try {
        const fs::path::string_type suffix = fs::path(COPY_TEMP_SUFFIX).native();
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::recursive_directory_iterator it(game_dir, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            // A link or junction in the game folder is never entered: what it
            // names is not the game's (MinGW's iterator would follow a junction).
            if (is_link(it->path())) {
                it.disable_recursion_pending();
                continue;
            }
            const fs::path::string_type name = it->path().filename().native();
            std::error_code type_error;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                it->is_regular_file(type_error))
                leftovers.push_back(it->path());
        }
        for (const fs::path& leftover : leftovers) {
            std::error_code ignored;
            fs::remove(leftover, ignored);
        }
    } catch (...) {
        // Leftovers only take space; the next update tries again.
    }
}

void launch_game(const fs::path& game_dir, Platform platform) {
    const fs::path launcher = game_launcher(game_dir, platform);
    if (!entry_exists(launcher)) throw Error("Не найден файл игры: " + shown(launcher));
    ProcessSpec spec;
    spec.program = launcher;
    spec.working_dir = fs::absolute(game_dir);
    start_detached(spec);
}

}  // namespace lumvale
