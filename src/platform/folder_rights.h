// Who owns a folder and who may change it, as the system keeps it: the
// folders an elevated run takes anything from must be closed to every
// account but the system's own, and a folder shared between accounts (a
// temporary folder) is used only when it is this user's alone.
#pragma once

#include <filesystem>

namespace lumvale {

enum class FolderTrust {
    // Owned by, and open to changes by, nobody but Administrators, SYSTEM and
    // TrustedInstaller (elsewhere: root).
    AdministratorsOnly,
    // Another account owns it, or may write, delete or change its rights.
    OthersMayChange,
    // A link or reparse point, no folder, or rights the system would not tell.
    Unknown,
};

// The folder's rights read through one handle of the folder itself, never
// through a link at its path. Windows: its owner and every allowing entry of
// its access list; elsewhere its owner and mode bits. Never fails.
FolderTrust folder_trust(const std::filesystem::path& folder) noexcept;

// Creates `folder` for this user alone when it is missing; true when it is
// then a real folder (no link or reparse point) that this user owns and
// nobody else may enter (Windows: that only this user and the system's own
// accounts may change). Never fails.
bool claim_private_folder(const std::filesystem::path& folder) noexcept;

// Tests stand in for folder_trust (whose rights a Windows emulator does not
// enforce) while one of these lives.
class FolderTrustProbe {
public:
    virtual ~FolderTrustProbe() = default;
    virtual FolderTrust trust(const std::filesystem::path& folder) = 0;
};

class ScopedFolderTrustProbe {
public:
    explicit ScopedFolderTrustProbe(FolderTrustProbe& probe);
    ~ScopedFolderTrustProbe();
    ScopedFolderTrustProbe(const ScopedFolderTrustProbe&) = delete;
    ScopedFolderTrustProbe& operator=(const ScopedFolderTrustProbe&) = delete;

private:
    FolderTrustProbe* previous_;
};

// folder_trust through the probe in use (the system's when none is set).
FolderTrust trusted_folder_check(const std::filesystem::path& folder) noexcept;

}  // namespace lumvale
