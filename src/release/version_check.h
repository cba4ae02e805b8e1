// The version check: the newest published version from the signed versions
// list, recorded in the settings file for the translated game.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "release/http.h"

namespace lumvale {

// Seconds an unforced check may take as a whole, name resolution included:
// the game's start waits for it. Two attempts of REQUEST_TIMEOUT, as long as
// a check of a server that cannot be reached takes anyway; a working
// connection fetches the list and its signature well within it.
inline constexpr double CHECK_DEADLINE = 2 * REQUEST_TIMEOUT;

// (installed, newest). Unforced checks honour the game's switch
// lv_disable_update_checks and then answer from the settings file alone,
// with no network access. Otherwise fetches the verified list with
// REQUEST_TIMEOUT and writes lv_latest_version = its last entry; an
// unforced check waits briefly for a server answering "not now" and ends by
// CHECK_DEADLINE, whatever the network does. Every
// failure passes on; a failed fetch writes nothing. A set `cancel` ends the
// fetch with UpdateCancelled.
std::pair<std::string, std::string> check_latest(const std::string& versions_url, bool force = false,
                                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace lumvale
