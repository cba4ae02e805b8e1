#include "patching/patch.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "patching/extras.h"
#include "patching/layout.h"
#include "patching/step_hook.h"
#include "patching/task_runner.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/process.h"
#include "settings/product.h"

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

// An elevated twin makes, writes and deletes in the game folder through held
// folders only (copies and renames go the same way, no_follow.h).
void make_folders(const fs::path& folder) {
    if (changing_without_links()) return make_folders_no_follow(folder);
    std::error_code error;
    fs::create_directories(folder, error);
    check(error, "Не удалось создать папку", folder);
}

void remove_file(const fs::path& path) {
    if (changing_without_links()) return remove_no_follow(path);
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
    throw Error("Файл игры изменился во время обновления: " + shown(result.target) + ". Запустите обновление ещё раз.");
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

namespace {

// One target's job: checks, the source chosen, its patcher runs (the
// time-check retry included). Runs on a build worker; `stop` ends its patcher.
BuildResult build_target(const PatchTarget& row, const PlatformTargets& table, const fs::path& patcher,
                         const fs::path& release_dir, const fs::path& output_dir, TargetContent content,
                         const std::optional<FileStamp>& stamp, Platform platform, const std::atomic<bool>& stop) {
    const fs::path description = release_dir / row.name / table.patch_filename;
    if (!entry_exists(description))
        throw PatchRefused("В patch.zip отсутствует " + row.name + "/" + table.patch_filename);
    if (!entry_exists(row.target)) throw Error("Не найден файл игры: " + shown(row.target));
    const fs::path output = output_dir / (row.name + table.output_suffix);

    // Our translated file is never patched again: only its backup, the
    // game's file it was made from, is a source. The game's own file
    // (new, or delivered by a game update over ours) is the only source
    // otherwise; a backup beside it belongs to another build of the game.
    std::vector<fs::path> candidates;
    if (content == TargetContent::Translated) {
        if (!entry_exists(row.backup)) throw Error("Не найдена резервная копия файла игры: " + shown(row.backup));
        candidates.push_back(row.backup);
    } else {
        candidates.push_back(row.target);
    }

    int code = 0;
    for (const fs::path& candidate : candidates) {
        remove_file(output);
        code = run_patcher(patcher, candidate, description, output, false, platform, &stop);
        if (is_time_check_code(code)) {
            remove_file(output);
            code = run_patcher(patcher, candidate, description, output, true, platform, &stop);
        }
        if (code == 0 && entry_exists(output))
            return BuildResult{output, row.target, row.backup, candidate == row.target, stamp};
    }
    throw PatchRefused("Не удалось пропатчить " + row.name + ", код " + std::to_string(code));
}

}  // namespace

std::string target_title(const std::string& name) {
    if (name == "ch_sel") return "меню выбора глав";
    if (name.size() > 2 && name.compare(0, 2, "ch") == 0 &&
        name.find_first_not_of("0123456789", 2) == std::string::npos)
        return "глава " + name.substr(2);
    return name;
}

std::string patching_text(const std::vector<std::string>& names, std::size_t done, std::size_t count) {
    std::string titles;
    for (const std::string& name : names) titles += (titles.empty() ? "" : ", ") + target_title(name);
    return "Перевожу файлы игры: " + titles + " (готово " + std::to_string(done) + " из " + std::to_string(count) +
           ")...";
}

std::size_t patcher_slots(std::size_t targets, std::size_t parallel) {
    if (parallel == 0) parallel = usable_cores();
    return std::max<std::size_t>(1, std::min(parallel, targets));
}

struct PatchBuild::State {
    fs::path game_dir, release_dir, output_dir, patcher;
    Platform platform;
    std::vector<std::string> keep;
    PlatformTargets table;
    std::vector<std::optional<FileStamp>> stamps;
    std::vector<TargetCheck> checks;
    std::vector<std::size_t> rows;                    // the table rows built
    std::vector<std::optional<BuildResult>> results;  // by place in `rows`
    std::optional<TaskRunner> runner;                 // made once the targets are known
    std::mutex mutex;
    std::vector<bool> started;         // by place in `rows`
    std::vector<std::size_t> by_task;  // task index -> place in `rows`

    bool kept(std::size_t i) const { return std::find(keep.begin(), keep.end(), table.targets[i].name) != keep.end(); }
    void start_at(std::size_t place) {  // with `mutex` held
        if (started[place]) return;
        started[place] = true;
        by_task.push_back(place);
        runner->add([this, place](const std::atomic<bool>& stop) {
            const std::size_t row = rows[place];
            results[place] = build_target(table.targets[row], table, patcher, release_dir, output_dir,
                                          checks[row].content, stamps[row], platform, stop);
        });
    }
};

PatchBuild::PatchBuild(const fs::path& game_dir, const fs::path& release_dir, const fs::path& patcher_dir,
                       const fs::path& output_dir, Platform platform, std::size_t parallel,
                       const std::vector<std::string>& keep) {
    const fs::path patcher = patcher_dir / patcher_file_name(platform);
    if (!entry_exists(patcher)) throw PatchRefused("Не найден компонент обновления: " + shown(patcher));
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.game_dir = game_dir;
    s.release_dir = release_dir;
    s.output_dir = output_dir;
    s.patcher = patcher;
    s.platform = platform;
    s.keep = keep;
    s.table = platform_targets(game_dir, platform);
    // The targets as they are judged here: taken first, so that a change at
    // any later moment shows at the install.
    for (const PatchTarget& row : s.table.targets) s.stamps.push_back(file_stamp(row.target));
    // Which backups belong to the file their target holds now.
    s.checks = check_targets(game_dir, platform);
    // A chapter's data file the game no longer has is absent: nothing is
    // built for it (the install drops its stale backup). The root stays
    // required: without it there is no game to translate.
    for (std::size_t i = 0; i < s.table.targets.size(); ++i)
        if ((i == 0 || s.checks[i].content != TargetContent::Missing) && !s.kept(i)) s.rows.push_back(i);
    s.results.resize(s.rows.size());
    s.runner.emplace(patcher_slots(s.rows.size(), parallel));
    s.started.assign(s.rows.size(), false);
}

PatchBuild::~PatchBuild() = default;

const std::string& PatchBuild::patch_filename() const { return state_->table.patch_filename; }

void PatchBuild::start(const std::string& name) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    for (std::size_t place = 0; place < s.rows.size(); ++place)
        if (s.table.targets[s.rows[place]].name == name) s.start_at(place);
}

void PatchBuild::finish() {
    State& s = *state_;
    // A release whose extra files cannot all be installed stops here, before
    // any file of the game is touched.
    (void)release_extra_files(s.release_dir, s.game_dir, s.platform);
    // The release must still describe every target, but those kept as they are.
    for (std::size_t i = 0; i < s.table.targets.size(); ++i) {
        const std::string& name = s.table.targets[i].name;
        if (std::find(s.rows.begin(), s.rows.end(), i) == s.rows.end() && !s.kept(i) &&
            !entry_exists(s.release_dir / name / s.table.patch_filename))
            throw Error("В patch.zip отсутствует " + name + "/" + s.table.patch_filename);
    }
    std::lock_guard lock(s.mutex);
    for (std::size_t place = 0; place < s.rows.size(); ++place) s.start_at(place);
    s.runner->close();
}

void PatchBuild::stop() { state_->runner->stop(); }

std::vector<BuildResult> PatchBuild::run(const BuildProgress& progress, const std::atomic<bool>* cancel) {
    State& s = *state_;
    const std::size_t count = s.rows.size();
    auto name_of = [&](std::size_t index) {
        std::lock_guard lock(s.mutex);
        return s.table.targets[s.rows[s.by_task[index]]].name;
    };
    TaskRunner::Reports reports;
    if (progress) {
        // The patchers take the longest of the whole update: the screen says
        // from the start which chapters are being translated.
        progress(0, "Подготовка файлов игры к переводу...");
        reports.running = [&](const std::vector<std::size_t>& running, std::size_t done) {
            std::vector<std::string> names;
            for (const std::size_t index : running) names.push_back(name_of(index));
            progress(done, patching_text(names, done, count));
        };
        reports.finished = [&](std::size_t index, std::size_t done) {
            progress(done, "Подготовлен патч: " + target_title(name_of(index)));
        };
    }
    s.runner->run(reports, cancel);

    std::vector<BuildResult> built;
    for (const std::optional<BuildResult>& result : s.results) {
        if (!result) throw UpdateCancelled();  // stopped before the target was started
        built.push_back(*result);
    }
    return built;
}

std::vector<BuildResult> build_patched_files(const fs::path& game_dir, const fs::path& release_dir,
                                             const fs::path& patcher_dir, const fs::path& output_dir,
                                             const BuildProgress& progress, const std::atomic<bool>* cancel,
                                             Platform platform, std::size_t parallel,
                                             const std::vector<std::string>& keep) {
    // The whole release is there: it is checked before any patcher runs, and
    // the targets are taken in table order.
    PatchBuild build(game_dir, release_dir, patcher_dir, output_dir, platform, parallel, keep);
    build.finish();
    return build.run(progress, cancel);
}

void install_patched_files(const std::vector<BuildResult>& results, const fs::path& release_dir,
                           const fs::path& game_dir, const std::atomic<bool>* cancel, Platform platform,
                           const std::vector<std::string>& keep) {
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
            CopyHooks keeping;
            keeping.before_rename = [&name](const fs::path&) {
                file_step_reached("install:" + name + ":backup:staged");
            };
            link_or_copy_atomically(result.target, result.backup, keeping);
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
            file_step_reached("install:" + name + ":recorded");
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
    // A target the game no longer had (nothing was built for it) is
    // forgotten, and its backup, of an older build, goes. The file of one
    // the game has brought back meanwhile is the game's, and its backup is
    // left for the next run to judge.
    std::vector<std::string> absent;
    for (const PatchTarget& row : platform_targets(game_dir, platform).targets) {
        const bool built = std::any_of(results.begin(), results.end(),
                                       [&](const BuildResult& result) { return result.target == row.target; });
        const bool left = std::find(keep.begin(), keep.end(), row.name) != keep.end();
        if (!built && !left && !results.empty()) absent.push_back(row.name);
    }
    if (!results.empty()) {
        // Only what the targets hold now; targets this install did not touch keep their entries.
        InstalledRecord current = installed;
        for (const InstalledFile& file : record) {
            bool replaced = std::find(absent.begin(), absent.end(), file.name) != absent.end();
            for (const InstalledFile& now : installed) replaced = replaced || now.name == file.name;
            if (!replaced) current.push_back(file);
        }
        write_translated_record(game_dir, current);
    }
    for (const PatchTarget& row : platform_targets(game_dir, platform).targets) {
        if (std::find(absent.begin(), absent.end(), row.name) == absent.end() || !entry_exists(row.backup)) continue;
        // Looked at again next to the deletion: a file the game put back is judged by the next run.
        if (entry_exists(row.target)) continue;
        remove_file(row.backup);
    }

    file_step_reached("install:extra");
    // The copy trees and ru_data.json, the game's files they replace kept.
    install_extra_files(release_dir, game_dir, platform);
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
