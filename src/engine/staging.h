// The update's staging folders in the user's temporary folder. Each one
// names the process that made it, so a later update can tell the folders of
// runs that ended without cleaning up (killed, power loss) from those of
// updates that still run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs.h"

namespace lumvale {

inline constexpr char STAGING_PREFIX[] = "lumvale_update_";
inline constexpr char STAGING_OWNER_NAME[] = "owner.pid";

// At most this many characters of the version go into a folder name.
inline constexpr std::size_t STAGING_VERSION_LIMIT = 40;

// `version` as a part of a folder name: what the settings file holds may be
// anything (edited by hand), so every character other than an ASCII letter,
// a digit, '.', '-' or '_' becomes '_', and an empty text "0".
std::string staging_name_part(const std::string& version);

// A new staging folder "lumvale_update_{version}_…" owned by this process
// (the version through staging_name_part).
std::filesystem::path create_staging_dir(const std::string& version);

// An elevated run's staging folder "lumvale_update_{version}_…" (the version
// through staging_name_part), owned by this process, inside the game folder's agent folder: the game folder refuses
// the user's writes whenever a run is elevated, so nothing of the user's can
// swap the verified archive or the unpacked files there. Created without
// following a link on the way; a folder that exists already is never reused.
std::filesystem::path create_private_staging_dir(const std::filesystem::path& game_dir, const std::string& version);

inline constexpr char KEPT_DOWNLOAD_DIR_NAME[] = "lumvale_download";

// Where an update keeps its release archive between runs (see
// release/kept_download.h): "lumvale_download" in the user's temporary
// folder, beside the staging folders and never inside one, since those are
// removed as a whole.
std::filesystem::path kept_download_dir();

// The folder where this run keeps its archive, and its claim on it. The
// user's kept folder serves one update at a time (two game folders may
// update at once where no single-instance guard exists): a run that cannot
// claim it, and an elevated run, keep theirs inside their own staging
// folder, which goes with it.
struct KeptDownloadClaim {
    std::filesystem::path folder;
    std::unique_ptr<FileLock> lock;  // null for a folder inside the staging folder
};
KeptDownloadClaim claim_kept_download(const std::filesystem::path& staging, bool elevated);

// Removes the user's kept archive when it was kept for another archive than
// `url` (a newer release was published since). One that another update
// holds is left to it. Never fails.
void remove_superseded_kept_download(const std::string& url) noexcept;

// Removes the user's kept archive whatever it was kept for (the last
// translation of this user is gone). One that another update holds is left
// to it. Never fails.
void remove_user_kept_download() noexcept;

// What earlier runs left that nobody will use, looked at when a role starts:
// the stale staging folders in the game folder's agent folder and, unless
// `elevated` (an elevated process deletes nothing in the user's temporary
// folder), in the temporary folder. Never fails.
void remove_stale_leftovers(const std::filesystem::path& game_dir, bool elevated) noexcept;

// Removes the staging folders of earlier runs from `temp_root` (the system's
// temporary folder when empty): those whose owner no longer runs, and those
// that never got an owner and are older than a minute. Never fails.
void remove_stale_staging(const std::filesystem::path& temp_root = {}) noexcept;

}  // namespace lumvale
