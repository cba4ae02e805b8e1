// Folders and files on Windows reached without following a reparse point
// (link, junction or mount point).
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "platform/win_util.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace lumvale {

using win::copy_handle_into;
using win::fail_last_error;
using win::final_path_of;
using win::Handle;
using win::narrow;
using win::root_length;
using win::write_all;

namespace {

// What an open handle names: refused when it is a reparse point (a
// symbolic link, a junction or any other kind) or not of the wanted type.
void check_opened(HANDLE handle, const fs::path& path, bool folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        fail_last_error(folder ? "Не удалось создать папку" : "Не удалось записать", path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw LinkInPath("Ссылка на пути: " + path_to_utf8(path));
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && !is_folder) throw Error("Не удалось создать папку " + path_to_utf8(path) + ": это не папка");
    if (!folder && is_folder) throw Error("Не удалось записать " + path_to_utf8(path) + ": это папка");
}

// Creates and opens each folder below `base` in turn. The opened folders
// are held without delete sharing, so none of them can be renamed or
// replaced by a link until the caller is done.
std::vector<Handle> walk_folders(fs::path& current, const std::vector<fs::path>& parts, std::size_t count) {
    std::vector<Handle> held;
    for (std::size_t i = 0; i < count; ++i) {
        current /= parts[i];
        if (!::CreateDirectoryW(current.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail_last_error("Не удалось создать папку", current);
        Handle folder(::CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder) fail_last_error("Не удалось создать папку", current);
        check_opened(folder.get(), current, true);
        held.push_back(std::move(folder));
    }
    return held;
}

}  // namespace

// ---- deleting a tree without entering links -----------------------------------

namespace {

// Marks the open entry for deletion (it goes when the last handle closes). A
// read-only file is made writable first, through the same handle.
bool delete_by_handle(HANDLE handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// A name of one entry of a folder, nothing that could lead out of it.
bool single_name(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos &&
           name.size() <= 32767;
}

// Opens (or, by `disposition`, creates) the entry `name` of the open folder
// `parent` as itself: a link or any other reparse point is opened, never
// followed, and no path above the folder is looked at again. The system's
// error code in `error` on failure.
Handle create_child(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, DWORD& error) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (result < 0) {
        error = ::RtlNtStatusToDosError(result);
        return Handle();
    }
    return Handle(handle);
}

Handle open_child(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, DWORD& error) {
    return create_child(parent, name, access, share, FILE_OPEN, 0, error);
}

struct Listed {
    std::wstring name;
    DWORD attributes;
};

// The entries of an open folder, read through its handle: the folder that
// was checked is the one listed.
std::vector<Listed> list_folder(HANDLE folder) {
    std::vector<Listed> entries;
    alignas(8) unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS what = FileFullDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder, what, buffer, sizeof buffer)) {
        what = FileFullDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* item = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + at);
            const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back({name, item->FileAttributes});
            if (item->NextEntryOffset == 0) break;
            at += item->NextEntryOffset;
        }
    }
    return entries;
}

void remove_child(HANDLE parent, const std::wstring& name, DWORD hint);

// Everything is opened as itself and judged by its handle: a symbolic link,
// a junction or any other reparse point is deleted as an entry, never
// entered. A real folder is emptied through its handle, each entry opened
// relative to it, so that renaming a folder on the way, or putting a
// junction in its place, changes nothing of what is removed.
void remove_opened(HANDLE entry) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry, &info)) return;
    const bool real_folder =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (real_folder)
        for (const Listed& child : list_folder(entry)) remove_child(entry, child.name, child.attributes);
    delete_by_handle(entry, info.dwFileAttributes);
}

// How an entry is opened for its removal, by what its listing said (the
// handle has the last word). A real folder is held without delete sharing
// while it is emptied, so nobody can rename or delete it meanwhile.
DWORD removal_share(DWORD hint) {
    const bool folder = (hint & FILE_ATTRIBUTE_DIRECTORY) && !(hint & FILE_ATTRIBUTE_REPARSE_POINT);
    return folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

DWORD removal_access(DWORD hint) {
    const bool folder = (hint & FILE_ATTRIBUTE_DIRECTORY) && !(hint & FILE_ATTRIBUTE_REPARSE_POINT);
    return DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (folder ? FILE_LIST_DIRECTORY : 0);
}

void remove_child(HANDLE parent, const std::wstring& name, DWORD hint) {
    if (!single_name(name)) return;
    DWORD error = 0;
    Handle entry = open_child(parent, name, removal_access(hint), removal_share(hint), error);
    if (entry) {
        remove_opened(entry.get());
        return;
    }
    // No right to change the entry itself: its folder's right may still
    // allow removing the name (a folder only when it is empty).
    Handle bare = open_child(parent, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (bare) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        ::SetFileInformationByHandle(bare.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
}

}  // namespace

// The tree's top opened as itself by its path, everything below relative to
// the folder above it.
void win::remove_tree_at(const fs::path& path) {
    const DWORD hint = ::GetFileAttributesW(path.c_str());
    if (hint == INVALID_FILE_ATTRIBUTES) return;
    Handle entry(::CreateFileW(path.c_str(), removal_access(hint), removal_share(hint), nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) {
        // No delete right on the entry itself: its folder's right may still
        // allow removing a name (never a folder's content through it).
        if (hint & FILE_ATTRIBUTE_DIRECTORY) ::RemoveDirectoryW(path.c_str());
        else ::DeleteFileW(path.c_str());
        return;
    }
    remove_opened(entry.get());
}

namespace {

bool same_path_text(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// `path` with each short (8.3) name spelled out; empty when the system does not tell.
std::wstring long_form(const std::wstring& path) {
    const DWORD size = ::GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    const DWORD length = ::GetLongPathNameW(path.c_str(), buffer.data(), size);
    if (length == 0 || length >= size) return {};
    buffer.resize(length);
    return buffer;
}

// Renames the open file `file` to `to` in the open folder `root` in one
// step, replacing a file there. Where the system takes no name relative to a
// folder (Wine), the final path of that held folder, which nobody can rename
// or replace while it is held. `shown` names the new name in errors.
void rename_by_handle(HANDLE file, HANDLE root, const std::wstring& to, const fs::path& shown) {
    auto rename_to = [&](HANDLE folder, const std::wstring& target) {
        const std::size_t bytes = target.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = folder;
        rename->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(rename->FileName, target.c_str(), bytes);
        return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != FALSE;
    };
    if (rename_to(root, to)) return;
    if (::GetLastError() != ERROR_INVALID_PARAMETER) fail_last_error("Не удалось заменить", shown);
    const std::wstring folder = final_path_of(root);
    if (folder.empty()) fail_last_error("Не удалось заменить", shown);
    const bool unc = folder.rfind(L"\\\\", 0) == 0;
    const std::wstring nt =
        (unc ? L"\\??\\UNC\\" + folder.substr(2) : L"\\??\\" + folder) + (folder.back() == L'\\' ? L"" : L"\\") + to;
    if (!rename_to(nullptr, nt)) fail_last_error("Не удалось заменить", shown);
}

}  // namespace

HeldFolder::HeldFolder(const fs::path& path) {
    std::wstring meant = absolute_path(path).native();
    while (meant.size() > root_length(meant) && meant.back() == L'\\') meant.pop_back();
    path_ = fs::path(meant);
    // Without delete sharing: nobody renames the folder, deletes it or puts
    // anything in its place while it is held. The delete right is only for
    // removing the folder itself at the end; refused it (a process whose
    // working folder it is), the folder is held all the same.
    const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle folder(::CreateFileW(meant.c_str(), access | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr));
    if (!folder && (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_SHARING_VIOLATION))
        folder = Handle(::CreateFileW(meant.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      flags, nullptr));
    if (!folder) fail_last_error("Не удалось открыть папку", path_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) fail_last_error("Не удалось открыть папку", path_);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(path_));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть папку " + path_to_utf8(path_) + ": это не папка");
    // A junction or link above the folder (or a mount point) leads to a
    // folder whose final path is another.
    const std::wstring final = final_path_of(folder.get());
    if (final.empty()) fail_last_error("Не удалось открыть папку", path_);
    if (!same_path_text(final, meant) && !same_path_text(final, long_form(meant)))
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(path_) + " ведёт в " + narrow(final));
    handle_ = reinterpret_cast<std::intptr_t>(folder.release());
}

HeldFolder::~HeldFolder() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::vector<fs::path> HeldFolder::names() const {
    std::vector<fs::path> names;
    if (handle_ == -1) return names;
    for (const Listed& entry : list_folder(reinterpret_cast<HANDLE>(handle_))) names.emplace_back(entry.name);
    return names;
}

std::optional<std::string> HeldFolder::read_file(const fs::path& name, std::size_t limit) const {
    const fs::path shown = path_ / name;
    const std::wstring& text = name.native();
    if (handle_ == -1 || !single_name(text)) throw Error("Не удалось открыть " + path_to_utf8(shown));
    DWORD error = 0;
    Handle file = open_child(reinterpret_cast<HANDLE>(handle_), text, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (!file) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw Error(system_error_text("Не удалось открыть", shown, static_cast<int>(error)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось открыть", shown);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw Error("Не удалось открыть " + path_to_utf8(shown) + ": не обычный файл");
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            fail_last_error("Не удалось прочитать", shown);
        if (got == 0) break;
        content.append(buffer, got);
        if (content.size() > limit) throw Error("Не удалось прочитать " + path_to_utf8(shown) + ": файл слишком велик");
    }
    return content;
}

void HeldFolder::move_over(const fs::path& name, const HeldFolder& destination, const fs::path& new_name) const {
    const fs::path shown = path_ / name;
    const std::wstring& from = name.native();
    const std::wstring& to = new_name.native();
    if (handle_ == -1 || destination.handle_ == -1 || !single_name(from) || !single_name(to))
        throw Error("Не удалось переименовать " + path_to_utf8(shown));
    DWORD error = 0;
    Handle file = open_child(reinterpret_cast<HANDLE>(handle_), from, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (!file) throw Error(system_error_text("Не удалось переименовать", shown, static_cast<int>(error)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail_last_error("Не удалось переименовать", shown);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(shown));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw Error("Не удалось переименовать " + path_to_utf8(shown) + ": не обычный файл");
    rename_by_handle(file.get(), reinterpret_cast<HANDLE>(destination.handle_), to, destination.path_ / new_name);
}

bool HeldFolder::remove(const fs::path& name) noexcept {
    try {
        const std::wstring& text = name.native();
        if (handle_ == -1 || !single_name(text)) return false;
        const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
        DWORD error = 0;
        const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        DWORD hint = 0;
        {
            Handle probe = open_child(folder, text, FILE_READ_ATTRIBUTES, all, error);
            if (!probe) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            BY_HANDLE_FILE_INFORMATION info{};
            if (::GetFileInformationByHandle(probe.get(), &info)) hint = info.dwFileAttributes;
        }
        remove_child(folder, text, hint);
        Handle left = open_child(folder, text, FILE_READ_ATTRIBUTES, all, error);
        return !left && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    } catch (...) {
        return false;
    }
}

bool HeldFolder::remove_self() noexcept {
    if (handle_ == -1) return false;
    Handle folder(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    // Refused while anything is in it; the folder goes as this handle closes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(folder.get(), FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

void create_folders_no_follow(const fs::path& base, const std::vector<fs::path>& parts) {
    fs::path current = base;
    walk_folders(current, parts, parts.size());
}

NoFollowFile::NoFollowFile(const fs::path& base, const std::vector<fs::path>& parts) {
    if (parts.empty()) throw Error("Не удалось записать " + path_to_utf8(base) + ": пустое имя файла");
    fs::path current = base;
    const std::vector<Handle> held = walk_folders(current, parts, parts.size() - 1);
    path_ = current / parts.back();
    // The reparse point itself is opened, never what it names; it is
    // checked before anything is cut.
    Handle file(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) fail_last_error("Не удалось записать", path_);
    check_opened(file.get(), path_, false);
    if (!::SetEndOfFile(file.get())) fail_last_error("Не удалось записать", path_);
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

NoFollowFile::~NoFollowFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NoFollowFile::write(const void* data, std::size_t size) {
    write_all(reinterpret_cast<HANDLE>(handle_), static_cast<const char*>(data), size, path_);
}

void NoFollowFile::close() {
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file)) fail_last_error("Не удалось записать", path_);
}

void HeldFolder::make_folder(const fs::path& name) const {
    const fs::path shown = path_ / name;
    const std::wstring& text = name.native();
    if (handle_ == -1 || !single_name(text)) throw Error("Не удалось создать папку " + path_to_utf8(shown));
    DWORD error = 0;
    Handle folder =
        create_child(reinterpret_cast<HANDLE>(handle_), text, FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, error);
    if (!folder) {
        // A link or a file in its place is no folder to open as one.
        Handle entry = open_child(reinterpret_cast<HANDLE>(handle_), text, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
        if (!entry) throw Error(system_error_text("Не удалось создать папку", shown, static_cast<int>(error)));
        check_opened(entry.get(), shown, true);
        throw Error("Не удалось создать папку " + path_to_utf8(shown));
    }
    check_opened(folder.get(), shown, true);
}

void HeldFolder::copy_to(const fs::path& name, const HeldFolder& destination, const fs::path& new_name,
                         const CopyHooks& hooks, bool) const {
    const fs::path source = path_ / name;
    const std::wstring& from = name.native();
    if (handle_ == -1 || destination.handle_ == -1 || !single_name(from) || !single_name(new_name.native()))
        throw Error("Не удалось скопировать " + path_to_utf8(source));
    const HANDLE to = reinterpret_cast<HANDLE>(destination.handle_);
    DWORD error = 0;
    // The second name is a copy here: the system makes no hard link named
    // relative to a held folder through the calls used here.
    Handle in = create_child(reinterpret_cast<HANDLE>(handle_), from, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SEQUENTIAL_ONLY, error);
    if (!in) throw Error(system_error_text("Не удалось прочитать", source, static_cast<int>(error)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.get(), &info)) fail_last_error("Не удалось прочитать", source);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw LinkInPath("Ссылка на пути: " + path_to_utf8(source));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw Error("Не удалось прочитать " + path_to_utf8(source) + ": не обычный файл");

    const std::wstring temp_name = new_name.native() + fs::path(COPY_TEMP_SUFFIX).native();
    const fs::path temp = destination.path_ / temp_name;
    // A leftover sibling is deleted as itself, never written through.
    remove_child(to, temp_name, 0);
    auto drop = [&] { remove_child(to, temp_name, 0); };
    {
        Handle out = create_child(to, temp_name, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE, error);
        if (!out) throw Error(system_error_text("Не удалось записать", temp, static_cast<int>(error)));
        try {
            copy_handle_into(in.get(), out.get(), info, source, temp, hooks);
            // The permission bits Windows has: the read-only attribute.
            if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                FILE_BASIC_INFO basic{};
                basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
                if (!::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic))
                    fail_last_error("Не удалось изменить права", temp);
            }
        } catch (...) {
            out.reset();
            drop();
            throw;
        }
    }
    try {
        if (hooks.before_rename) hooks.before_rename(temp);
        Handle staged = open_child(to, temp_name, DELETE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
        if (!staged) throw Error(system_error_text("Не удалось заменить", temp, static_cast<int>(error)));
        check_opened(staged.get(), temp, false);
        rename_by_handle(staged.get(), to, new_name.native(), destination.path_ / new_name);
    } catch (...) {
        drop();
        throw;
    }
}

void HeldFolder::write_file(const fs::path& name, std::string_view content) const {
    const fs::path target = path_ / name;
    if (handle_ == -1 || !single_name(name.native())) throw Error("Не удалось записать " + path_to_utf8(target));
    const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
    const std::wstring temp_name = name.native() + L".tmp";
    const fs::path temp = path_ / temp_name;
    remove_child(folder, temp_name, 0);
    DWORD error = 0;
    Handle file =
        create_child(folder, temp_name, GENERIC_WRITE | DELETE, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, error);
    if (!file) throw Error(system_error_text("Не удалось записать", temp, static_cast<int>(error)));
    try {
        write_all(file.get(), content.data(), content.size(), temp);
        if (!::FlushFileBuffers(file.get())) fail_last_error("Не удалось записать", temp);
        rename_by_handle(file.get(), folder, name.native(), target);
    } catch (...) {
        file.reset();
        remove_child(folder, temp_name, 0);
        throw;
    }
}

}  // namespace lumvale
