// Processes of this Windows session: a Toolhelp snapshot, then the full image
// path of every process whose file name is wanted.
#include "platform/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// One wanted image in the spellings a running process may report. An empty resolved means the file
// could not be opened; it then matches nothing and path alone decides.
struct Wanted {
    std::wstring path;  // as given, and as the file system resolves it
    std::wstring resolved;
    std::wstring name;
};

// Ordinal and case-insensitive, without locale rules. An empty a equals nothing, not even an empty
// b, so a process without a name cannot match an image path that has no file name.
bool same_text(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring without_long_prefix(std::wstring path) {
    // Tested first, because the shorter prefix below matches these paths too and would leave
    // "UNC\host\share". Index 7 is the backslash after UNC; it becomes the second of the two
    // leading ones.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

std::wstring resolved_path(const fs::path& path) {
    HANDLE file =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    ::CloseHandle(file);
    if (length == 0 || length >= buffer.size()) return {};
    buffer.resize(length);
    return without_long_prefix(buffer);
}

std::vector<Wanted> wanted_images(const std::vector<fs::path>& images) {
    std::vector<Wanted> wanted;
    for (const fs::path& image : images) {
        std::error_code ec;
        fs::path absolute = fs::absolute(image, ec);
        if (ec) absolute = image;
        // Removes "." and ".." as text: "C:\a\..\b.exe" becomes "C:\b.exe", the form in which the
        // system names a running image.
        absolute = absolute.lexically_normal();
        wanted.push_back({absolute.native(), resolved_path(absolute), absolute.filename().native()});
    }
    return wanted;
}

// Failure gives 0xFFFFFFFF rather than 0: session 0 really exists and holds the services, whose
// processes would otherwise match.
DWORD own_session() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return static_cast<DWORD>(-1);
    return session;
}

// Whether the process behind `process` (id `pid`) runs one of `wanted` in our session.
bool runs_one_of(HANDLE process, DWORD pid, const std::vector<Wanted>& wanted, DWORD session) {
    DWORD its_session = 0;
    if (!::ProcessIdToSessionId(pid, &its_session) || its_session != session) return false;
    std::wstring buffer(1024, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
        // 32768 characters is about the longest path Windows knows. The call takes the capacity in
        // size and gives back the length, so size is set anew before the second try.
        buffer.assign(32768, L'\0');
        size = static_cast<DWORD>(buffer.size());
        if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return false;
    }
    buffer.resize(size);
    for (const Wanted& w : wanted)
        if (same_text(buffer, w.path) || same_text(buffer, w.resolved)) return true;
    return false;
}

// A process handle becomes signalled when the process ends, so a wait of zero that times out means
// it still runs. The handle needs SYNCHRONIZE access.
bool still_running(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

}  // namespace

std::vector<long> find_processes(const std::vector<fs::path>& images) {
    std::vector<long> found;
    try {
        const std::vector<Wanted> wanted = wanted_images(images);
        const DWORD session = own_session();
        const DWORD self = ::GetCurrentProcessId();
        HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return found;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
            // Only processes of a wanted file name are opened at all.
            bool named = false;
            for (const Wanted& w : wanted) named = named || same_text(entry.szExeFile, w.name);
            if (!named) continue;
            HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
            if (!process) continue;
            if (still_running(process) && runs_one_of(process, entry.th32ProcessID, wanted, session))
                found.push_back(static_cast<long>(entry.th32ProcessID));
            ::CloseHandle(process);
        }
        ::CloseHandle(snapshot);
    } catch (...) {
        // Out of memory while listing: nothing found this time.
    }
    return found;
}

bool stop_process(long pid, const std::vector<fs::path>& images, std::chrono::milliseconds timeout) {
    try {
        const DWORD id = static_cast<DWORD>(pid);
        if (pid <= 0 || id == ::GetCurrentProcessId()) return true;
        // The same handle is checked, ended and waited for: a reused id cannot slip in.
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process any more
        bool gone = true;
        if (still_running(process) && runs_one_of(process, id, wanted_images(images), own_session())) {
            ::TerminateProcess(process, 1);
            gone = ::WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
        }
        ::CloseHandle(process);
        return gone;
    } catch (...) {
        return false;
    }
}

}  // namespace lumvale
