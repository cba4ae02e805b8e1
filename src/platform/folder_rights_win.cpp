#include "platform/folder_rights.h"
#include "platform/no_follow.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

class OpenFolder {
public:
    explicit OpenFolder(const fs::path& path)
        : handle_(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
    ~OpenFolder() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    // A real folder: opened, a folder, and no reparse point of any kind.
    bool real_folder() const {
        if (handle_ == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        return ::GetFileInformationByHandle(handle_, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
               !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class Sid {
public:
    explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &sid_); }
    ~Sid() {
        if (sid_) ::LocalFree(sid_);
    }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    bool is(PSID other) const { return sid_ && other && ::EqualSid(sid_, other); }

private:
    PSID sid_ = nullptr;
};

// The system's own accounts: SYSTEM, Administrators, TrustedInstaller.
bool system_account(PSID sid) {
    static const Sid system(L"S-1-5-18");
    static const Sid administrators(L"S-1-5-32-544");
    static const Sid trusted_installer(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    return system.is(sid) || administrators.is(sid) || trusted_installer.is(sid);
}

// The user of this process's token.
std::vector<unsigned char> token_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    ::CloseHandle(token);
    return buffer;
}

// Every right that changes the folder, what is in it, or who may.
constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                        FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

struct Rights {
    bool read = false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~Rights() {
        if (descriptor) ::LocalFree(descriptor);
    }
};

bool read_rights(const OpenFolder& folder, Rights& rights) {
    rights.read =
        ::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &rights.owner, nullptr, &rights.dacl, nullptr, &rights.descriptor) == ERROR_SUCCESS;
    return rights.read && rights.owner;
}

// Whether every entry of the list that grants a changing right names an
// account `allowed` accepts. No list at all grants everything to everyone.
template <typename Allowed>
bool only_allowed_change(PACL dacl, Allowed allowed) {
    if (!dacl) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is created inside, not for the folder
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // callbacks, objects: not judged
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & CHANGING_RIGHTS) && !allowed(sid)) return false;
    }
    return true;
}

}  // namespace

FolderTrust folder_trust(const fs::path& folder) noexcept {
    try {
        // Held first: no link or junction anywhere on the path, and the
        // folder stays the one judged while its rights are read.
        const HeldFolder held(folder);
        const OpenFolder open(folder);
        if (!open.real_folder()) return FolderTrust::Unknown;
        Rights rights;
        if (!read_rights(open, rights)) return FolderTrust::Unknown;
        if (!system_account(rights.owner)) return FolderTrust::OthersMayChange;
        return only_allowed_change(rights.dacl, system_account) ? FolderTrust::AdministratorsOnly
                                                                : FolderTrust::OthersMayChange;
    } catch (...) {
        return FolderTrust::Unknown;
    }
}

bool claim_private_folder(const fs::path& folder) noexcept {
    try {
        if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
        const HeldFolder held(folder);
        const OpenFolder open(folder);
        if (!open.real_folder()) return false;
        const std::vector<unsigned char> user = token_user();
        if (user.empty()) return false;
        PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
        Rights rights;
        if (!read_rights(open, rights) || !::EqualSid(rights.owner, self)) return false;
        return only_allowed_change(rights.dacl,
                                   [self](PSID sid) { return ::EqualSid(sid, self) || system_account(sid); });
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
