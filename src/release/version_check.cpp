#include "release/version_check.h"

#include "release/signatures.h"
#include "settings/settings.h"

namespace lumvale {

std::pair<std::string, std::string> check_latest(const std::string& versions_url, bool force,
                                                 const std::atomic<bool>* cancel) {
    const std::string installed = current_version();
    if (!force && checks_disabled()) return {installed, latest_cached_version()};
    // An unforced check runs before the game starts (the wrapper) or for the
    // game itself (--check): a busy server is not waited out, and a name
    // that never resolves or a server that trickles holds it no longer
    // than the deadline.
    const Deadline deadline =
        force ? NO_DEADLINE
              : std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(CHECK_DEADLINE));
    const auto versions = update_protocol::fetch_versions(versions_url, REQUEST_TIMEOUT, cancel,
                                                          force ? Patience::Full : Patience::Brief, deadline);
    const std::string newest = versions.back();
    write_ini_values({{LATEST_VERSION_KEY, newest}});
    return {installed, newest};
}

}  // namespace lumvale
