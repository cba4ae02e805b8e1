// The extraction's Windows path rules against Windows' own path handling:
// with the destination as the current folder, GetFullPathNameW resolves a
// member name exactly as the containment test must (drive-relative names,
// root-relative names, other drives, shares, "..", either separator), and
// the folder a member lands in must be the one Windows opens.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win_util.h"
#include "release/extract_paths.h"
#include "win_test_util.h"

namespace fs = std::filesystem;
using namespace lumvale;
using wintest::TempDir;

namespace {

const Platform WIN = Platform::Windows;

std::wstring full_path(const std::wstring& path) {
    std::wstring buffer(32768, L'\0');
    DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    EXPECT_GT(length, 0u) << win::narrow(path);
    buffer.resize(length);
    return buffer;
}

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Windows' answer: the destination itself or below it, letter case aside.
bool windows_says_inside(const std::wstring& destination, const std::wstring& path) {
    if (same_text_ignoring_case(destination, path)) return true;
    std::wstring prefix = destination + L"\\";
    return path.size() > prefix.size() && same_text_ignoring_case(prefix, path.substr(0, prefix.size()));
}

std::wstring forward_to_back(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return win::widen(text);
}

// Names a hostile or careless archive may carry. {dest} stands for the
// destination's own path, {DEST} for it in upper case, {drive} for its drive.
const char* const NAMES[] = {
    "a.txt",
    "a/b/c.txt",
    "a\\b\\c.txt",
    "a/../b.txt",
    "a/./b/../../c.txt",
    "../evil.txt",
    "..\\evil.txt",
    "a\\..\\..\\evil.txt",
    "../../../../../../../../../../x.txt",
    "/x.txt",
    "\\x.txt",
    "../extracted2/x.txt",
    "../EXTRACTED/x.txt",
    "../extracted/../extracted/x.txt",
    "{dest}\\in.txt",
    "{DEST}/in.txt",
    "{dest}\\..\\out.txt",
    "{drive}x.txt",
    "{drive}a\\..\\x.txt",
    "{drive}..\\x.txt",
    "Q:\\x.txt",
    "Q:x.txt",
    "\\\\server\\share\\x.txt",
    "//server/share/x.txt",
    "//server/share/{tail}",
};

std::string expand(std::string name, const std::string& dest, const std::string& drive) {
    auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = name.find(key)) != std::string::npos;) name.replace(at, key.size(), value);
    };
    std::string upper = dest;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    replace("{dest}", dest);
    replace("{DEST}", upper);
    replace("{drive}", drive);
    replace("{tail}", dest.substr(3));
    return name;
}

struct InDestination {
    fs::path previous = fs::current_path();
    explicit InDestination(const fs::path& dest) { fs::current_path(dest); }
    ~InDestination() { fs::current_path(previous); }
};

}  // namespace

TEST(ExtractPathsOnWindows, ContainmentAgreesWithGetFullPathName) {
    TempDir dir;
    fs::path dest_path = dir.path / "extracted";
    fs::create_directory(dest_path);
    std::wstring dest = full_path(dest_path.wstring());
    std::string dest_text = win::narrow(dest);
    std::string drive = dest_text.substr(0, 2);
    ASSERT_EQ(drive[1], ':') << "the temporary folder is on a drive";
    RootedPath destination = split_absolute(dest_text, WIN);

    InDestination here(dest_path);
    for (const char* pattern : NAMES) {
        std::string name = expand(pattern, dest_text, drive);
        std::wstring windows = full_path(forward_to_back(name));
        bool inside = windows_says_inside(dest, windows);
        EXPECT_EQ(member_is_inside(destination, name, WIN), inside) << name << " -> " << win::narrow(windows);
        std::wstring ours = forward_to_back(join_rooted(resolve_member(destination, name, WIN), WIN));
        EXPECT_TRUE(same_text_ignoring_case(ours, windows))
            << name << ": ours " << win::narrow(ours) << ", Windows " << win::narrow(windows);
    }
}

TEST(ExtractPathsOnWindows, MembersLandWhereWindowsOpensThem) {
    TempDir dir;
    fs::path dest_path = dir.path / "extracted";
    fs::create_directory(dest_path);
    std::wstring dest = full_path(dest_path.wstring());
    std::string dest_text = win::narrow(dest);
    std::vector<std::string> names = {
        "a<b>.txt",       "dir./x.txt",        "x/a:b|c\"d?e*f",   "a. ./b ",      "...\\x.txt",
        ".. /y.txt",      " ../z.txt",         "trail.../dots...", "C:\\a\\b.txt", "\\\\server\\share\\s.txt",
        "ünï/cödé ß.txt", "sub\\..\\..\\w.txt"};
    for (const char* pattern : NAMES) names.push_back(expand(pattern, dest_text, dest_text.substr(0, 2)));

    int index = 0;
    for (const std::string& name : names) {
        std::vector<std::string> parts = member_parts(name, WIN);
        if (parts.empty()) continue;
        // Each name in a folder of its own, so that names cannot collide.
        fs::path target = dest_path / std::to_string(++index);
        for (const auto& part : parts) target /= path_from_utf8(part);
        // Windows does not reinterpret the path: no trailing dot or blank
        // dropped, no part read as "..", no reserved character.
        std::wstring windows = full_path(target.wstring());
        EXPECT_TRUE(same_text_ignoring_case(windows, target.wstring())) << name << " -> " << win::narrow(windows);
        EXPECT_TRUE(windows_says_inside(dest, windows)) << name;

        // And the file really is created there.
        fs::create_directories(target.parent_path());
        HANDLE file = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": error " << ::GetLastError();
        wchar_t final_name[1024];
        DWORD length = ::GetFinalPathNameByHandleW(file, final_name, 1024, FILE_NAME_NORMALIZED);
        ::CloseHandle(file);
        ASSERT_GT(length, 4u);
        std::wstring opened(final_name + 4, length - 4);  // without "\\?\"
        EXPECT_TRUE(windows_says_inside(dest, opened)) << name << " opened " << win::narrow(opened);
    }
}
