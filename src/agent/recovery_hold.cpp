#include "agent/recovery_hold.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/agent_files.h"
#include "agent/task.h"
#include "agent/watch.h"
#include "patching/layout.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

const char* reason_name(HoldReason reason) {
    switch (reason) {
        case HoldReason::Declined: return "declined";
        case HoldReason::Passing: return "passing";
        case HoldReason::Lasting: return "lasting";
    }
    return "passing";
}

std::optional<HoldReason> reason_from(const std::string& name) {
    if (name == "declined") return HoldReason::Declined;
    if (name == "passing") return HoldReason::Passing;
    if (name == "lasting") return HoldReason::Lasting;
    return std::nullopt;
}

std::string stamp_text(const fs::path& path) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return "-";
    return std::to_string(stamp->size) + ":" + std::to_string(stamp->mtime.time_since_epoch().count());
}

}  // namespace

fs::path recovery_hold_path(const fs::path& game_dir, HoldPlace place, Platform platform) {
    if (place == HoldPlace::AgentHome)
        return agent_home(platform) / (HOME_HOLD_PREFIX + folder_digest(game_dir) + HOME_HOLD_SUFFIX);
    return agent_dir(game_dir) / RECOVERY_HOLD_NAME;
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::seconds recovery_retry_pause(int failures) {
    using namespace std::chrono_literals;
    static const std::chrono::seconds pauses[] = {10min, 1h, 6h, 24h};
    const int last = static_cast<int>(std::size(pauses)) - 1;
    return pauses[std::clamp(failures - 1, 0, last)];
}

std::string game_build(const fs::path& game_dir, Platform platform) {
    std::string build;
    for (const PatchTarget& row : platform_targets(game_dir, platform).targets)
        build += row.name + "=" + stamp_text(row.target) + " ";
    build += "launcher=" + stamp_text(game_launcher(game_dir, platform));
    return build;
}

std::optional<RecoveryHold> read_recovery_hold(const fs::path& game_dir, HoldPlace place, Platform platform) {
    std::ifstream in(recovery_hold_path(game_dir, place, platform), std::ios::binary);
    if (!in) return std::nullopt;
    RecoveryHold hold;
    bool has_build = false, has_reason = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        try {
            if (key == "build") {
                hold.build = value;
                has_build = true;
            } else if (key == "reason") {
                const std::optional<HoldReason> reason = reason_from(value);
                if (!reason) return std::nullopt;
                hold.reason = *reason;
                has_reason = true;
            } else if (key == "failures") {
                hold.failures = std::max(0, std::stoi(value));
            } else if (key == "refused_once") {
                hold.refused_once = value == "1";
            } else if (key == "retry_at") {
                hold.retry_at = std::stoll(value);
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!has_build || !has_reason) return std::nullopt;
    return hold;
}

void write_recovery_hold(const fs::path& game_dir, const RecoveryHold& hold, Platform platform, HoldPlace place) {
    const std::string eol = line_separator(platform);
    const std::string text = "build " + hold.build + eol + "reason " + reason_name(hold.reason) + eol + "failures " +
                             std::to_string(hold.failures) + eol + "refused_once " + (hold.refused_once ? "1" : "0") +
                             eol + "retry_at " + std::to_string(hold.retry_at) + eol;
    const fs::path path = recovery_hold_path(game_dir, place, platform);
    std::error_code ec;
    // The agent folder only, never the game folder (a log line does the same);
    // the agent home with the folders above it.
    if (place == HoldPlace::AgentHome) fs::create_directories(path.parent_path(), ec);
    else fs::create_directory(path.parent_path(), ec);
    write_file_atomically(path, text);
}

void clear_recovery_hold(const fs::path& game_dir, HoldPlace place, Platform platform) noexcept {
    try {
        std::error_code ignored;
        fs::remove(recovery_hold_path(game_dir, place, platform), ignored);
        // Kept by older builds for the same purpose.
        if (place == HoldPlace::GameFolder) fs::remove(agent_dir(game_dir) / "recovery_failed", ignored);
    } catch (...) {
    }
}

std::optional<RecoveryHold> current_recovery_hold(const fs::path& game_dir, Platform platform) {
    const std::string build = game_build(game_dir, platform);
    for (const HoldPlace place : {HoldPlace::GameFolder, HoldPlace::AgentHome}) {
        std::optional<RecoveryHold> hold = read_recovery_hold(game_dir, place, platform);
        if (hold && hold->build == build) return hold;
    }
    return std::nullopt;
}

void note_recovery_outcome(const fs::path& game_dir, RecoveryEnd end, Platform platform, std::optional<long long> now,
                           HoldPlace place) noexcept {
    try {
        if (end == RecoveryEnd::Succeeded || !recovery_needed(game_dir, platform)) {
            clear_recovery_hold(game_dir, place, platform);
            return;
        }
        const std::optional<RecoveryHold> prior = current_recovery_hold(game_dir, platform);
        RecoveryHold hold;
        hold.build = game_build(game_dir, platform);
        hold.failures = prior ? prior->failures : 0;
        hold.refused_once = prior && prior->refused_once;
        if (end == RecoveryEnd::Declined) {
            hold.reason = HoldReason::Declined;
        } else {
            ++hold.failures;
            if (end == RecoveryEnd::Refused && hold.refused_once) {
                hold.reason = HoldReason::Lasting;
            } else {
                if (end == RecoveryEnd::Refused) hold.refused_once = true;
                hold.reason = HoldReason::Passing;
                hold.retry_at = now.value_or(unix_now()) + recovery_retry_pause(hold.failures).count();
            }
        }
        write_recovery_hold(game_dir, hold, platform, place);
    } catch (...) {
        // Without the hold the agent asks again at the next start of the game.
    }
}

}  // namespace lumvale
