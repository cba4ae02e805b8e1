// Building the translated data files with the external patcher and
// installing them over the game's files, keeping the game's own as backups.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace lumvale {

// The release does not fit the game's files as they stand: the patcher
// refused a data file, the archive holds nothing for one of the game's
// chapters, or the patcher is not there. Trying again changes nothing until
// the game's files or the release change.
class PatchRefused : public Error {
public:
    using Error::Error;
};

// (targets done so far, text), on the thread that builds. May throw to stop
// the build.
using BuildProgress = std::function<void(std::size_t done, const std::string&)>;

struct BuildResult {
    std::filesystem::path output;  // the patched file in the output folder
    std::filesystem::path target;  // the game's data file it replaces
    std::filesystem::path backup;  // where the untouched game file is kept
    bool used_current = false;     // patched from the target itself, not the backup
    // The target as the build judged it. The install refuses a target that
    // has changed since (a game update, another updater): the output and the
    // backup belong to the file the build saw. Empty: not checked.
    std::optional<FileStamp> target_stamp{};
};

// The patcher's file name for the platform: "Datamend" on macOS, "Datamend.exe" otherwise.
std::string patcher_file_name(Platform platform = host_platform());

// The release folder inside the folder the archive was unpacked into.
std::filesystem::path patch_root(const std::filesystem::path& unpacked);

// Runs the patcher once and gives its exit code. Throws Error when it cannot
// be started, and UpdateCancelled (the patcher ended at once) when `cancel`
// is set while it runs.
int run_patcher(const std::filesystem::path& patcher, const std::filesystem::path& source,
                const std::filesystem::path& patch_file, const std::filesystem::path& output,
                bool skip_timecheck = false, Platform platform = host_platform(),
                const std::atomic<bool>* cancel = nullptr);

// Removes what an interrupted install leaves in the game folder: the
// temporary siblings ("*.lumvale-tmp") of the files it was replacing.
void remove_install_leftovers(const std::filesystem::path& game_dir) noexcept;

// Patches every target of the platform's table into `output_dir`; a
// chapter's data file the game no longer has is skipped (the root target is
// always required). A target
// that still holds the installed translation is built from its backup only;
// one that holds the game's own file (new, or replaced by the game since)
// from itself only, and the install then makes it the backup. Up to
// patcher_slots(targets, parallel) targets are patched at once, taken in
// table order; `progress` is called when the build starts (0, "Подготовка
// файлов игры к переводу..."), whenever the set of targets being patched
// changes (patching_text) and after each finished target with the count
// done (1, "Подготовлен патч: глава 1"). A failure
// stops the targets after it, and the first failure in table order is the
// one raised. Throws UpdateCancelled when `cancel` is set before a target or
// while patchers run (they are ended then). The results are in table order.
// A patch target as the player knows it: "меню выбора глав" for ch_sel,
// "глава 3" for ch3.
std::string target_title(const std::string& name);
// What the screen says while patchers run on `names`: "Перевожу файлы игры:
// глава 1, глава 3 (готово 1 из 4)...".
std::string patching_text(const std::vector<std::string>& names, std::size_t done, std::size_t count);

// Targets named in `keep` already hold the translation this release makes
// of them: nothing is built for them and the release need not describe them.
std::vector<BuildResult> build_patched_files(const std::filesystem::path& game_dir,
                                             const std::filesystem::path& release_dir,
                                             const std::filesystem::path& patcher_dir,
                                             const std::filesystem::path& output_dir, const BuildProgress& progress,
                                             const std::atomic<bool>* cancel, Platform platform = host_platform(),
                                             std::size_t parallel = 0, const std::vector<std::string>& keep = {});

// The same build, fed as the release arrives: each target's patcher starts
// once start() says its description is in the release folder (checked, as
// nothing unchecked may reach a patcher), while run() works on another
// thread. finish() says the release is complete: it checks the release as
// build_patched_files does and starts the targets not started yet, in table
// order. stop() ends the build from outside (run() then raises
// UpdateCancelled unless a target failed first). A failure stops the
// targets started after it; the results are in table order.
class PatchBuild {
public:
    // Throws PatchRefused when the patcher is not there. The targets are
    // judged here, before anything arrives.
    PatchBuild(const std::filesystem::path& game_dir, const std::filesystem::path& release_dir,
               const std::filesystem::path& patcher_dir, const std::filesystem::path& output_dir,
               Platform platform = host_platform(), std::size_t parallel = 0,
               const std::vector<std::string>& keep = {});
    PatchBuild(const PatchBuild&) = delete;
    PatchBuild& operator=(const PatchBuild&) = delete;
    ~PatchBuild();

    // The description's file name inside a target's release folder.
    const std::string& patch_filename() const;
    // Starts target `name` (any thread); one not built or started already is ignored.
    void start(const std::string& name);
    // Throws what build_patched_files throws for an incomplete release; the
    // build is not stopped by it (stop() does that).
    void finish();
    void stop();
    // Once; `progress` as for build_patched_files, on the calling thread.
    std::vector<BuildResult> run(const BuildProgress& progress, const std::atomic<bool>* cancel);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// How many patchers run at once for `targets` targets: `parallel`, or one
// per core this process may run on when it is 0 (usable_cores), never more
// than the targets, at least one.
std::size_t patcher_slots(std::size_t targets, std::size_t parallel = 0);

// Installs the build results over the game's files (backup first, each file
// replaced in one step) and then the release's extra files (extras.h). A target whose
// state differs from the one its build result holds stops the install with
// an Error before that target is touched (all of them are compared first,
// and each again right before its new file is renamed over it). Each translated
// file is recorded (translated.h) before it replaces its target, so a target
// is never ours without the record saying so. A target that was not built (the
// game no longer had it) is forgotten by the record, and its backup (of an
// older build) is deleted while the target is still missing. Throws UpdateCancelled when
// `cancel` is set before it begins.
// Targets named in `keep` were left as they are on purpose: they stay
// recorded, and so do their backups.
void install_patched_files(const std::vector<BuildResult>& results, const std::filesystem::path& release_dir,
                           const std::filesystem::path& game_dir, const std::atomic<bool>* cancel,
                           Platform platform = host_platform(), const std::vector<std::string>& keep = {});

// Starts the game's launcher detached, in the game folder, with no arguments.
void launch_game(const std::filesystem::path& game_dir, Platform platform = host_platform());

}  // namespace lumvale
