// Text, handles, errors and paths for the Win32 implementation files.
#include "platform/win_util.h"

#include "platform/error.h"

#include <windows.h>

#include <cwctype>
#include <string>

namespace fs = std::filesystem;

namespace lumvale::win {

// The length is passed explicitly, so `text` need not be null-terminated. The first call only
// measures and the second fills a string of exactly that size. Empty input returns early because
// the API treats a zero length as an error.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
// `buffer`, hence the cast; LocalFree must release it once the text is copied. IGNORE_INSERTS
// leaves placeholders such as %1 alone, since no arguments are supplied for them.
std::string error_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) text.pop_back();
    if (text.empty()) return "ошибка " + std::to_string(code);
    return narrow(text);
}

// Call this straight after the failing API call: another system call in between may replace the
// thread's last error.
[[noreturn]] void fail_last_error(const std::string& what, const fs::path& path) {
    throw Error(system_error_text(what, path, static_cast<int>(::GetLastError())));
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring strip_long_prefix(std::wstring path) {
    // The UNC form must be tested first, because the shorter prefix matches it too and would leave
    // "UNC\host\share". substr(7) keeps one backslash and the other is put back in front.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// The final path of an open file or folder, without the "\\?\" prefix;
// empty on failure.
std::wstring final_path_of(HANDLE file) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        // On success the length excludes the terminator, so it is below the buffer size. Otherwise
        // it is the size required, and the loop retries with a larger buffer.
        if (length < buffer.size()) {
            buffer.resize(length);
            return strip_long_prefix(buffer);
        }
        buffer.resize(length + 1);
    }
}

// Length of the root of an absolute path: 3 for "C:\", up to and including the
// separator after the share for "\\server\share\"; 0 for anything else.
size_t root_length(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return 3;
    if (path.rfind(L"\\\\", 0) != 0 || path.size() < 3 || path[2] == L'\\') return 0;
    size_t server_end = path.find(L'\\', 2);
    if (server_end == std::wstring::npos) return 0;
    size_t share_end = path.find(L'\\', server_end + 1);
    if (share_end == server_end + 1) return 0;
    // For "\\srv\share\x" the separators are at 5 and 11, giving 12; "\\srv\share" has no second
    // separator, so its whole length, 11, is the root.
    return share_end == std::wstring::npos ? path.size() : share_end + 1;
}

}  // namespace lumvale::win
