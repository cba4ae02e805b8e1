// The version check: the newest published version from the signed versions
// list, recorded in the settings file for the translated game.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "release/http.h"
#include "release/versions.h"

namespace lumvale {

// Seconds an unforced check may take as a whole, name resolution included:
// the game's start waits for it. Two attempts of REQUEST_TIMEOUT, as long as
// a check of a server that cannot be reached takes anyway; a working
// connection fetches the list and its signature well within it.
inline constexpr double CHECK_DEADLINE = 2 * REQUEST_TIMEOUT;

// A verified versions list older than one verified before from the same
// server: a lower serial, the same serial with other content, or no serial
// once one was seen. Nothing is recorded from it.
class ListRefused : public Error {
public:
    using Error::Error;
};

// A list whose expiry lies further back than this is stale: a clock wrong by
// a day never makes a fresh list look stale.
inline constexpr std::int64_t LIST_CLOCK_SLACK = 2 * 86400;

// The highest serial verified per release server (its versions URL), with
// the digest of that list, kept beside the settings file: the user's own.
inline constexpr char LIST_RECORD_NAME[] = "lumvale_list_serials.txt";
std::filesystem::path list_record_path();

struct ListRecord {
    std::uint64_t serial = 0;
    std::string digest;  // SHA-256 of the list's text, 64 hex digits
};
// The record of `versions_url` in `record_file`; nothing when there is none
// or the file cannot be read or parsed.
std::optional<ListRecord> read_list_record(const std::filesystem::path& record_file, const std::string& versions_url);

// How the check treats the list's serial and expiry.
struct ListTrust {
    // An elevated run: the record is the user's to write, so it proves
    // nothing there; the run neither reads nor writes it.
    bool elevated = false;
    // Set to the notice that the server's list is out of date, or cleared.
    std::string* stale_notice = nullptr;
    // Seconds since 1970 UTC; nullopt: the system clock.
    std::optional<std::int64_t> now;
    // Set to the mirrors the accepted list names (parse_list_mirrors).
    std::vector<std::string>* mirrors = nullptr;
};

// The mirrors of the last list accepted from each server, for a run that
// downloads without fetching the list: kept beside the settings file, so
// the user's own like the serial record (an elevated run fetches the list
// itself and never reads it). One line per mirror: "<mirror> <versions URL>".
inline constexpr char MIRROR_RECORD_NAME[] = "lumvale_list_mirrors.txt";
std::filesystem::path mirror_record_path();
// The mirrors recorded for `versions_url`, in order; none when there is no
// record or it cannot be read.
std::vector<std::string> remembered_mirrors(const std::string& versions_url);

// Checks a verified list's stamp against the record (throws ListRefused),
// records a higher serial and the list's mirrors (not in an elevated run),
// and answers the stale notice (empty: fresh).
std::string accept_list(const std::string& versions_url, const std::string& text, const ListTrust& trust);

// Whether a check is the player's or the run's own (Forced) or one made on
// the way, before the game starts or from the command line (Unforced).
enum class CheckKind { Unforced, Forced };

// (installed, newest). Unforced checks honour the game's switch
// lv_disable_update_checks and then answer from the settings file alone,
// with no network access. Otherwise fetches the verified list with
// REQUEST_TIMEOUT and writes lv_latest_version = its last entry; an
// unforced check waits briefly for a server answering "not now" and ends by
// CHECK_DEADLINE, whatever the network does. Every
// failure passes on; a failed fetch writes nothing. A set `cancel` ends the
// fetch with UpdateCancelled. A list refused by accept_list writes nothing
// and throws ListRefused: the newest version known stays.
std::pair<std::string, std::string> check_latest(const std::string& versions_url, CheckKind kind = CheckKind::Unforced,
                                                 const std::atomic<bool>* cancel = nullptr,
                                                 const ListTrust& trust = {});

}  // namespace lumvale
