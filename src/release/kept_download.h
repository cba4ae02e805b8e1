// A release archive kept between runs, so that an update that ended before
// its archive was complete (window closed, cancelled, a failure, the process
// killed) continues it the next time, and one that failed after the archive
// was complete reuses it. One archive at most: a folder holding the file and
// a small record (URL, the server's validator, the full length, the
// signature it must verify under).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "release/http.h"

namespace lumvale {

inline constexpr char KEPT_ARCHIVE_NAME[] = "patch.zip";
inline constexpr char KEPT_RECORD_NAME[] = "download.txt";
// Members of a release fetched by range that arrived and passed their check,
// at their places in the archive, for the next run to take.
inline constexpr char KEPT_MEMBERS_NAME[] = "members";
inline constexpr std::chrono::hours KEPT_DOWNLOAD_LIFETIME{24 * 7};

struct KeptRecord {
    std::string url;
    std::string signature;  // the 64 raw bytes
    DownloadResume where;   // offset: what the file holds now
    long long saved = 0;    // Unix time the download began
};

// The record and the archive's size in `folder`; nullopt when there is
// none, it cannot be read, or the archive is missing.
std::optional<KeptRecord> read_kept_record(const std::filesystem::path& folder);

// Removes the kept archive, its record, the kept members and the folder
// when that is then empty. Never fails.
void remove_kept_download(const std::filesystem::path& folder) noexcept;

// Removes a kept archive older than KEPT_DOWNLOAD_LIFETIME (or without a
// readable record), and kept members left alone that long. Never fails.
void remove_stale_kept_download(const std::filesystem::path& folder, long long now) noexcept;

namespace update_protocol {

// The signature first, then the archive into `folder`, hashed as it arrives
// and verified under `context`, continuing what an earlier call left there
// for the same URL and signature (a different one is thrown away first: a
// newer release, or the same one signed again). A complete archive is
// verified and used without a transfer. A resumed archive that fails its
// signature is downloaded once more from its first byte; so is one begun
// under another validator (the release published again under the same
// version while the transfer was cut), after it has been tried under the
// signature fetched afresh. Returns the
// verified archive; it stays until remove_kept_download.
// hooks.resume is managed here; on_start and on_retry are handed on. With
// `signature` given, the signature the archive verified under is stored
// there (the one fetched afresh, when that one verified), for a caller that
// checks the archive again as it reads it.
std::filesystem::path download_kept(const std::string& url, const std::filesystem::path& folder,
                                    const std::string& context, const ProgressCallback& progress = {},
                                    double timeout = DOWNLOAD_TIMEOUT, const std::atomic<bool>* cancel = nullptr,
                                    const DownloadHooks& hooks = {}, std::string* signature = nullptr);

}  // namespace update_protocol
}  // namespace lumvale
