// The process's own facts on Windows: where it runs from, its environment,
// the user and the home folders.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/win_util.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

using win::final_path_of;
using win::Handle;
using win::narrow;
using win::root_length;
using win::strip_long_prefix;
using win::widen;

namespace {

// The final path of an existing file or folder, links resolved; empty on failure.
std::wstring final_path(const fs::path& path) {
    Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {};
    return final_path_of(file.get());
}

}  // namespace

Platform host_platform() { return Platform::Windows; }

fs::path running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw Error("Не удалось определить путь программы: " + win::error_message(::GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    fs::path module(strip_long_prefix(buffer));
    std::wstring resolved = final_path(module);
    return resolved.empty() ? module : fs::path(resolved);
}

fs::path absolute_path(const fs::path& path) {
    if (path.empty()) return path;
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (length == 0 || length >= size) return path;
    buffer.resize(length);
    return fs::path(strip_long_prefix(buffer));
}

fs::path resolve_path(const fs::path& path, std::error_code& error) {
    error.clear();
    const std::wstring full = absolute_path(path).native();
    const size_t root = root_length(full);
    if (root == 0) return fs::path(full);
    // The longest leading part the system can open, resolved by it; the
    // rest (not there yet, or not readable) appended as written.
    size_t end = full.size();
    for (;;) {
        std::wstring resolved = final_path(fs::path(full.substr(0, end)));
        if (!resolved.empty()) {
            size_t rest = full.find_first_not_of(L'\\', end);
            if (rest == std::wstring::npos) return fs::path(resolved);
            if (resolved.back() != L'\\') resolved += L'\\';
            return fs::path(resolved + full.substr(rest));
        }
        if (end <= root) return fs::path(full);
        size_t last = end;
        while (last > root && full[last - 1] == L'\\') --last;
        size_t separator = last > root ? full.rfind(L'\\', last - 1) : std::wstring::npos;
        end = (separator == std::wstring::npos || separator < root) ? root : separator;
    }
}

std::optional<std::string> get_env(const std::string& name) {
    std::wstring wide_name = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);
    }
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wide_name = widen(name);
    // The C runtime keeps a copy of its own; keep both in step. _wputenv_s
    // removes a variable given an empty value, so the system call comes last.
    std::wstring wide_value = value ? widen(*value) : std::wstring();
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

fs::path home_dir() {
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return path_from_utf8(*profile);
    auto drive = get_env("HOMEDRIVE");
    auto path = get_env("HOMEPATH");
    if (path && !path->empty()) return path_from_utf8(drive.value_or("") + *path);
    wchar_t* known = nullptr;
    fs::path result;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known) result = fs::path(known);
    ::CoTaskMemFree(known);
    if (!result.empty()) return result;
    return fs::path(L"C:\\");
}

std::optional<fs::path> user_home_dir(const std::string& user) {
    // Profiles of other users sit beside ours.
    fs::path home = home_dir();
    auto current = get_env("USERNAME");
    if (current && ::CompareStringOrdinal(widen(*current).c_str(), -1, widen(user).c_str(), -1, TRUE) == CSTR_EQUAL)
        return home;
    fs::path sibling = home.parent_path() / path_from_utf8(user);
    std::error_code error;
    if (!user.empty() && fs::is_directory(sibling, error)) return sibling;
    return std::nullopt;
}

fs::path path_from_utf8(const std::string& text) { return fs::path(widen(text)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

namespace {

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = narrow(text);
    ::LocalFree(text);
    return result;
}

// The user signed in to the session (domain and name), looked up as a SID.
std::string session_user_sid() {
    auto query = [](WTS_INFO_CLASS what) {
        wchar_t* buffer = nullptr;
        DWORD bytes = 0;
        std::wstring value;
        if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &buffer, &bytes) &&
            buffer) {
            value = buffer;
            ::WTSFreeMemory(buffer);
        }
        return value;
    };
    const std::wstring user = query(WTSUserName);
    if (user.empty()) return {};
    const std::wstring domain = query(WTSDomainName);
    const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) return {};
    std::vector<unsigned char> sid(sid_size);
    std::wstring found_domain(domain_size + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(), &domain_size, &use))
        return {};
    return sid_text(sid.data());
}

// The user of this process's token.
std::string token_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

std::string current_user_sid() {
    std::string sid = session_user_sid();
    return sid.empty() ? token_user_sid() : sid;
}

}  // namespace lumvale
