#include "platform/folder_rights.h"

namespace lumvale {

namespace {
FolderTrustProbe* g_probe = nullptr;
}  // namespace

ScopedFolderTrustProbe::ScopedFolderTrustProbe(FolderTrustProbe& probe) : previous_(g_probe) { g_probe = &probe; }
ScopedFolderTrustProbe::~ScopedFolderTrustProbe() { g_probe = previous_; }

FolderTrust trusted_folder_check(const std::filesystem::path& folder) noexcept {
    if (!g_probe) return folder_trust(folder);
    try {
        return g_probe->trust(folder);
    } catch (...) {
        return FolderTrust::Unknown;
    }
}

}  // namespace lumvale
