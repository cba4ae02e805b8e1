// The update's staging folders in the user's temporary folder. Each one
// names the process that made it, so a later update can tell the folders of
// runs that ended without cleaning up (killed, power loss) from those of
// updates that still run.
#pragma once

#include <filesystem>
#include <string>

namespace lumvale {

inline constexpr char STAGING_PREFIX[] = "lumvale_update_";
inline constexpr char STAGING_OWNER_NAME[] = "owner.pid";

// A new staging folder "lumvale_update_{version}_…" owned by this process.
std::filesystem::path create_staging_dir(const std::string& version);

inline constexpr char KEPT_DOWNLOAD_DIR_NAME[] = "lumvale_download";

// Where an update keeps its release archive between runs (see
// release/kept_download.h): "lumvale_download" in the user's temporary
// folder, beside the staging folders and never inside one, since those are
// removed as a whole.
std::filesystem::path kept_download_dir();

// Removes the staging folders of earlier runs from `temp_root` (the system's
// temporary folder when empty): those whose owner no longer runs, and those
// that never got an owner and are older than a minute. Never fails.
void remove_stale_staging(const std::filesystem::path& temp_root = {}) noexcept;

}  // namespace lumvale
