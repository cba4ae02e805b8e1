#include "patching/patch.h"

#include <system_error>

#include "patching/layout.h"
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

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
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
                bool skip_timecheck, Platform platform) {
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
    return run_and_wait(spec);
}

std::vector<BuildResult> build_patched_files(const fs::path& game_dir, const fs::path& release_dir,
                                             const fs::path& patcher_dir, const fs::path& output_dir,
                                             const PatchProgress& progress, const std::atomic<bool>* cancel,
                                             Platform platform) {
    const fs::path patcher = patcher_dir / patcher_file_name(platform);
    if (!path_exists(patcher)) throw Error("Не найден компонент обновления: " + shown(patcher));
    const PlatformTargets table = platform_targets(game_dir, platform);

    std::vector<BuildResult> results;
    int index = 0;
    for (const PatchTarget& row : table.targets) {
        ++index;
        if (cancel && cancel->load()) throw UpdateCancelled();
        const fs::path description = release_dir / row.name / table.patch_filename;
        if (!path_exists(description)) throw Error("В patch.zip отсутствует " + row.name + "/" + table.patch_filename);
        if (!path_exists(row.target)) throw Error("Не найден файл игры: " + shown(row.target));
        const fs::path output = output_dir / (row.name + table.output_suffix);

        std::vector<fs::path> candidates;
        if (path_exists(row.backup)) candidates.push_back(row.backup);
        candidates.push_back(row.target);

        int code = 0;
        std::optional<BuildResult> done;
        for (const fs::path& candidate : candidates) {
            remove_file(output);
            code = run_patcher(patcher, candidate, description, output, false, platform);
            if (is_time_check_code(code)) {
                remove_file(output);
                code = run_patcher(patcher, candidate, description, output, true, platform);
            }
            if (code == 0 && path_exists(output)) {
                done = BuildResult{output, row.target, row.backup, candidate == row.target};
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
    // Each file is replaced through a flushed temporary sibling, and the
    // game's own file is saved before its target is touched, so a crash at
    // any moment leaves either the old or the new file, never a torn one.
    for (const BuildResult& result : results) {
        if (result.used_current) {
            make_folders(result.backup.parent_path());
            copy_file_atomically(result.target, result.backup);
        }
        copy_file_atomically(result.output, result.target);
    }

    const fs::path copy = release_dir / "copy";
    const bool mac = platform == Platform::Mac;
    if (!mac) copy_tree_contents(copy / "chapter1", game_dir / "chapter1_windows");
    copy_tree_contents(copy / "chapter3", game_dir / (mac ? "chapter3_mac" : "chapter3_windows"));
    copy_tree_contents(copy / "chapter4", game_dir / (mac ? "chapter4_mac" : "chapter4_windows"));
    if (path_exists(copy / "ru_data.json")) copy_file_atomically(copy / "ru_data.json", game_dir / "ru_data.json");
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

void launch_game(const fs::path& game_dir, Platform platform) {
    const fs::path launcher = game_launcher(game_dir, platform);
    if (!path_exists(launcher)) throw Error("Не найден файл игры: " + shown(launcher));
    ProcessSpec spec;
    spec.program = launcher;
    spec.working_dir = fs::absolute(game_dir);
    start_detached(spec);
}

}  // namespace lumvale
