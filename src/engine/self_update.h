// New builds of the program and of the patcher from the signed channel:
// finding one (a signed statement, for this system, above the running
// build) and bringing it into a folder of this run, verified byte for byte
// against the statement and, for the program, by its own self-test.
// Nothing here replaces a copy; that is the switch's work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "release/build_statement.h"
#include "release/http.h"

namespace lumvale {

// How long a staged program may take to pass its self-test.
inline constexpr std::chrono::milliseconds BUILD_SELFTEST_TIMEOUT{30000};

struct BuildCheck {
    std::string base_url;  // the release server's base URL, ending in '/'
    BuildKind kind = BuildKind::Program;
    std::string platform;       // e.g. running_program_platform()
    std::uint64_t current = 0;  // the build in place now (0: none known)
    double timeout = REQUEST_TIMEOUT;
    const std::atomic<bool>* cancel = nullptr;
    Patience patience = Patience::Full;
    Deadline deadline = NO_DEADLINE;
};

// The verified statement when it announces a build above `check.current`
// for `check.platform`; nullopt when the server has none (no statement:
// 404), or only the same build or an older one. Throws SignatureError for a
// statement that does not verify under its own context, Error for any other
// failure.
std::optional<BuildStatement> find_newer_build(const BuildCheck& check);

// A verified build in a folder of this run. The executable is held open
// (PinnedFile) for as long as the object lives, so what was hashed is what
// is copied and run; the folder goes with the object.
class StagedBuild {
public:
    StagedBuild(BuildStatement statement, std::filesystem::path folder, std::filesystem::path executable,
                std::unique_ptr<PinnedFile> held);
    ~StagedBuild();
    StagedBuild(const StagedBuild&) = delete;
    StagedBuild& operator=(const StagedBuild&) = delete;

    const BuildStatement& statement() const { return statement_; }
    const std::filesystem::path& executable() const { return executable_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The held handle the executable was verified through.
    PinnedFile& held() { return *held_; }

private:
    BuildStatement statement_;
    std::filesystem::path folder_;
    std::filesystem::path executable_;
    std::unique_ptr<PinnedFile> held_;
};

struct StageOptions {
    // Where the run's folder is made: empty for a new staging folder of this
    // run in the user's temporary folder; an elevated run passes the game
    // folder, whose agent folder only administrators may write.
    std::filesystem::path elevated_game_dir;
    double timeout = DOWNLOAD_TIMEOUT;
    const std::atomic<bool>* cancel = nullptr;
    ProgressCallback progress;
    // The program's own self-test ("--selftest", exit 0) before the build
    // counts as verified; the patcher has none.
    bool selftest = true;
    std::chrono::milliseconds selftest_timeout = BUILD_SELFTEST_TIMEOUT;
};

// Size and SHA-256 of what `held` reads, from its first byte, against the
// statement. Throws IntegrityError when they differ, Error on a read failure.
void check_held_build(PinnedFile& held, const BuildStatement& statement);

// Downloads the executable `statement` names (never more bytes than it
// announces) into a new folder of this run, opens it as a PinnedFile, checks
// size and SHA-256 through that handle, makes it runnable and runs its
// self-test. Throws IntegrityError when the bytes differ from the
// statement, Error when the self-test fails, and the transfer's errors; the
// folder is then gone.
std::unique_ptr<StagedBuild> stage_verified_build(const std::string& base_url, const BuildStatement& statement,
                                                  const StageOptions& options = {});

}  // namespace lumvale
