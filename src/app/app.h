// Entry point pieces: the own-name rules, the game folder, the single-instance
// guard of the interactive roles, and the dispatch to exactly one role.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/options.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "release/key_chain.h"

namespace lumvale {

inline constexpr char APP_USER_MODEL_ID[] = "Lumvale.TranslationUpdater";

// Own file names that choose a role (compared in lower case).
inline constexpr char WRAPPER_EXE_NAME[] = "deltarune.exe";
inline constexpr char UNINSTALLER_EXE_NAME[] = "lumvale-uninstaller.exe";
inline constexpr char UNINSTALLER_NAME[] = "lumvale-uninstaller";

// Absolute folder of the running executable, symbolic links resolved.
std::filesystem::path app_dir();
// The running executable's file name in lower case.
std::string executable_name();

// The game folder: `install_dir` made absolute against the current folder
// with symbolic links resolved as far as the path exists; `exe_dir` when
// `install_dir` is empty.
std::filesystem::path resolve_game_dir(const std::string& install_dir, const std::filesystem::path& exe_dir);
std::filesystem::path resolve_game_dir(const Options& options);

// Where this run takes keys that replaced the built-in one: the "keys" file
// at the base URL, and the cache beside the settings file, which an
// elevated run (`admin`, or a twin told of another user's files) never
// reads or writes.
KeySource release_key_source(const Options& options, bool admin);

// The single-instance guard: the mutex is never waited on or owned, its
// existence alone is the signal. Only Windows has one.
class SingleInstance {
public:
    explicit SingleInstance(Platform platform = host_platform());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Releases the handle; may be called more than once.
    void close();

    std::uintptr_t handle = 0;     // 0: none
    bool already_running = false;  // another interactive instance holds it
};

// The roles `main` can hand over to, and the few process-wide steps around
// them. The real set lives in roles.cpp (roles.h); tests substitute their own.
class Roles {
public:
    virtual ~Roles() = default;
    virtual bool selftest() = 0;
    virtual int uninstaller(const std::filesystem::path& game_dir) = 0;
    // `base_url`: the release server of the program's own new builds.
    virtual int watch(int interval, const std::filesystem::path& game_dir, const std::string& base_url) = 0;
    virtual int install_agent(const std::filesystem::path& game_dir) = 0;
    virtual int remove_agent(const std::filesystem::path& game_dir) = 0;
    // check_latest(versions_url, not forced); throws on any failure.
    virtual void check(const std::string& versions_url) = 0;
    virtual bool consume_request() = 0;
    virtual void set_app_user_model_id() = 0;
    // Takes the guard; true when another interactive instance holds it.
    virtual bool take_guard() = 0;
    virtual void close_guard() = 0;
    // Another interactive instance holds the guard: its window, if it shows
    // one, comes to the front.
    virtual void show_running_instance() {}
    virtual int game_wrapper(const Options& options, const std::filesystem::path& game_dir) = 0;
    virtual int recovery(const Options& options, const std::filesystem::path& game_dir) = 0;
    // The updater window: 10 when it ran in wrapper mode and the game is to
    // be started again, else the result of its run.
    virtual int window(const Options& options, const std::filesystem::path& game_dir, bool wrapper_mode,
                       bool start_at_once) = 0;
};

// A service that failed: its reason (Russian) on standard error and, with
// its full text, in the failure log of the game folder.
void report_service_failure(const std::filesystem::path& game_dir, const std::string& service,
                            const std::string& reason);

// Picks exactly one role, in the fixed order, and returns its exit code.
// The guard is closed on every way out once taken.
int dispatch(const Options& options, const std::filesystem::path& game_dir, const std::string& own_name, Roles& roles);

// The whole of `main`: parse, resolve, dispatch; a failure no role handles
// is reported on stderr and ends with 1.
int run_main(int argc, char** argv);

}  // namespace lumvale
