#include "patching/extras.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "patching/layout.h"
#include "patching/step_hook.h"
#include "patching/translated.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/folder_rights.h"
#include "platform/fs.h"
#include "platform/no_follow.h"

namespace fs = std::filesystem;

namespace lumvale {

namespace {

// The entry itself is asked, not what it links to, so a symbolic link is no file here even when it
// names one. A missing path gives false as well.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

void make_folders(const fs::path& folder) {
    // An elevated twin makes folders (and copies, no_follow.h) through held folders only.
    if (changing_without_links()) return make_folders_no_follow(folder);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(system_error_text("Не удалось создать папку", folder, error.value()));
}

void remove_file(const fs::path& path) {
    // An elevated twin deletes through held folders only.
    if (changing_without_links()) return remove_no_follow(path);
    std::error_code error;
    fs::remove(path, error);
    if (error) throw Error(system_error_text("Не удалось удалить", path, error.value()));
}

bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path in_game(const fs::path& game_dir, const std::string& relative) { return game_dir / path_from_utf8(relative); }

// A path in a message, in the platform's notation.
std::string shown(fs::path path) { return path_to_utf8(path.make_preferred()); }

// `path` below `base` as UTF-8 with '/' between names, as the record keeps it.
std::string relative_text(const fs::path& path, const fs::path& base) {
    // The generic form gives the same text on Windows and macOS, and the lexical one asks nothing
    // of the disk, so it works for paths that do not exist.
    const std::u8string text = path.lexically_relative(base).generic_u8string();
    return std::string(text.begin(), text.end());
}

// Whether `path` holds one of the states recorded for `relative`: equal size
// and time decide without reading; a recorded size with another time is
// digested.
bool matches(const ExtraRecord& record, const std::string& relative, const fs::path& path) {
    // For example, with a recorded size of 100 and time of 5, a file of 100 at 5 matches at once,
    // one of 100 at 9 is digested, and one of 101 fails unread. One path may have several recorded
    // states, and agreeing with one of them is enough.
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return false;
    const long long mtime = static_cast<long long>(stamp->mtime.time_since_epoch().count());
    bool same_size = false;
    for (const InstalledExtra& file : record) {
        if (file.relative != relative || file.size != stamp->size) continue;
        if (file.mtime == mtime) return true;
        same_size = true;
    }
    if (!same_size) return false;
    const std::string digest = digest_file(relative, path).sha256;
    return std::any_of(record.begin(), record.end(), [&](const InstalledExtra& file) {
        return file.relative == relative && file.size == stamp->size && file.sha256 == digest;
    });
}

// Only a path inside the game folder, relative and without "..".
bool inside_game(const std::string& text) {
    const fs::path relative = path_from_utf8(text);
    if (text.empty() || relative.is_absolute() || relative.has_root_name()) return false;
    for (const fs::path& part : relative.lexically_normal())
        if (part == "..") return false;
    return true;
}

// An elevated twin changes nothing in a folder that anyone but the system's
// own accounts may change: the chapter folders are judged before the twin
// starts, and every folder on the way down to `relative` (a folder of the
// game folder) here, before anything in it is written or deleted. A link
// there is refused as well (and never followed: no_follow.h).
void check_twin_folders(const fs::path& game_dir, const fs::path& relative) {
    if (!changing_without_links()) return;
    fs::path folder = game_dir;
    for (const fs::path& part : relative) {
        folder /= part;
        if (!entry_exists(folder)) return;  // made by the twin itself
        if (trusted_folder_check(folder) != FolderTrust::AdministratorsOnly)
            throw Error("Папку " + shown(folder) +
                        " может изменить не только администратор: с правами администратора программа ничего в ней "
                        "не меняет");
    }
}

void write_extra_folders(const fs::path& game_dir, const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += folder + "\n";
    const fs::path path = extra_folders_path(game_dir);
    make_folders(path.parent_path());
    write_file_atomically(path, text);
}

// Makes the folder `relative` of the game folder with its parents; those
// that are missing are recorded first, so that whatever moment a crash
// picks, no folder of the translation's is unknown to the record.
void make_game_folders(const fs::path& game_dir, const std::string& relative, std::vector<std::string>& recorded) {
    std::vector<std::string> missing;
    std::string prefix;
    for (const fs::path& part : path_from_utf8(relative)) {
        const std::u8string name = part.generic_u8string();
        prefix += (prefix.empty() ? "" : "/") + std::string(name.begin(), name.end());
        std::error_code ec;
        if (fs::symlink_status(in_game(game_dir, prefix), ec).type() == fs::file_type::not_found &&
            std::find(recorded.begin(), recorded.end(), prefix) == recorded.end())
            missing.push_back(prefix);
    }
    if (!missing.empty()) {
        recorded.insert(recorded.end(), missing.begin(), missing.end());
        write_extra_folders(game_dir, recorded);
    }
    make_folders(in_game(game_dir, relative));
}

// The folders the install made, the deepest first, each removed only when
// empty and only as a real folder reached through no link.
void remove_extra_folders(const fs::path& game_dir) noexcept {
    try {
        std::vector<std::string> folders = read_extra_folders(game_dir);
        std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
            const auto depth = [](const std::string& text) { return std::count(text.begin(), text.end(), '/'); };
            return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
        });
        std::error_code ec;
        const fs::path base = resolve_path(game_dir, ec);
        if (ec) return;
        for (const std::string& folder : folders) {
            const fs::path path = base / path_from_utf8(folder);
            std::error_code type_error;
            if (fs::symlink_status(path, type_error).type() != fs::file_type::directory) continue;
            try {
                HeldFolder held(path);
                if (held.names().empty()) held.remove_self();
            } catch (...) {
                // A folder reached through a link, or one that cannot be opened, stays.
            }
        }
    } catch (...) {
        // An empty folder left behind only takes a name.
    }
}

}  // namespace

fs::path extra_folders_path(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME / EXTRA_FOLDERS_NAME; }

std::vector<std::string> read_extra_folders(const fs::path& game_dir) {
    std::vector<std::string> folders;
    std::ifstream in(extra_folders_path(game_dir), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inside_game(line) && std::find(folders.begin(), folders.end(), line) == folders.end())
            folders.push_back(line);
    }
    return folders;
}

fs::path extra_record_path(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME / EXTRA_RECORD_NAME; }
fs::path extra_backup_dir(const fs::path& game_dir) { return game_dir / AGENT_DIR_NAME / EXTRA_BACKUP_DIR_NAME; }
fs::path extra_backup_path(const fs::path& game_dir, const std::string& relative) {
    return extra_backup_dir(game_dir) / path_from_utf8(relative);
}

std::vector<ExtraFile> release_extra_files(const fs::path& release_dir, const fs::path& game_dir, Platform platform) {
    const fs::path copy = release_dir / "copy";
    const bool mac = platform == Platform::Mac;
    std::vector<std::pair<fs::path, std::string>> trees;
    if (!mac) trees.emplace_back(copy / "chapter1", "chapter1_windows");
    trees.emplace_back(copy / "chapter3", mac ? "chapter3_mac" : "chapter3_windows");
    trees.emplace_back(copy / "chapter4", mac ? "chapter4_mac" : "chapter4_windows");

    // The data files are the patch build's alone.
    std::set<std::string> data_files;
    for (const PatchTarget& row : platform_targets(game_dir, platform).targets) {
        data_files.insert(relative_text(row.target, game_dir));
        data_files.insert(relative_text(row.backup, game_dir));
    }

    std::vector<ExtraFile> files;
    for (const auto& [source, folder] : trees) {
        std::error_code error;
        if (!fs::is_directory(source, error)) continue;
        std::vector<ExtraFile> tree;
        for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
            std::error_code type_error;
            const bool is_folder = it->is_directory(type_error);
            const std::string relative = folder + "/" + relative_text(it->path(), source);
            // A copy over a data file or its backup would pass the record
            // of translated files by, and over a backup throw the game's own
            // file away: such a release is refused before anything is installed.
            if (data_files.count(relative))
                throw Error("В patch.zip лишний файл " + relative_text(it->path(), release_dir) + ": на его месте (" +
                            relative + ") лежит файл данных игры, который ставит только сборка патча");
            tree.push_back({it->path(), relative, is_folder});
        }
        if (error) throw Error(system_error_text("Не удалось прочитать папку", source, error.value()));
        std::sort(tree.begin(), tree.end(),
                  [](const ExtraFile& a, const ExtraFile& b) { return a.relative < b.relative; });
        files.insert(files.end(), tree.begin(), tree.end());
    }
    if (entry_exists(copy / TRANSLATION_DATA_NAME))
        files.push_back({copy / TRANSLATION_DATA_NAME, TRANSLATION_DATA_NAME, false});
    return files;
}

// A missing record reads as an empty one, and a line that does not parse is dropped without losing
// the others.
ExtraRecord read_extra_record(const fs::path& game_dir) {
    ExtraRecord record;
    std::ifstream in(extra_record_path(game_dir), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        InstalledExtra file;
        if (!(fields >> file.size >> file.mtime >> file.sha256) || !is_hex_digest(file.sha256)) continue;
        fields.get();  // the one space before the path, which runs to the end of the line
        std::getline(fields, file.relative);
        if (!file.relative.empty() && file.relative.back() == '\r') file.relative.pop_back();
        // Only a path inside the game folder.
        const fs::path relative = path_from_utf8(file.relative);
        // The test looks at the normalized path: "a/../../b" becomes "../b" and is dropped, while
        // "a/../b" becomes "b" and stays. It is a test of the leading text, so a name that merely
        // begins with two dots is dropped too.
        if (file.relative.empty() || relative.is_absolute() || relative.has_root_name() ||
            relative.lexically_normal().generic_u8string().rfind(u8"..", 0) == 0)
            continue;
        record.push_back(std::move(file));
    }
    return record;
}

// The path goes last because it may contain spaces. The time is the file clock's raw tick count,
// the same number that matches() compares.
void write_extra_record(const fs::path& game_dir, const ExtraRecord& record) {
    std::string text;
    for (const InstalledExtra& file : record)
        text += std::to_string(file.size) + " " + std::to_string(file.mtime) + " " + file.sha256 + " " + file.relative +
                "\n";
    const fs::path path = extra_record_path(game_dir);
    make_folders(path.parent_path());
    write_file_atomically(path, text);
}

void install_extra_files(const fs::path& release_dir, const fs::path& game_dir, Platform platform) {
    const std::vector<ExtraFile> files = release_extra_files(release_dir, game_dir, platform);
    if (files.empty()) return;
    ExtraRecord record = read_extra_record(game_dir);
    std::vector<std::string> folders = read_extra_folders(game_dir);
    std::set<std::string> installed;
    for (const ExtraFile& file : files) {
        const fs::path destination = in_game(game_dir, file.relative);
        check_twin_folders(game_dir, path_from_utf8(file.relative).parent_path());
        if (file.folder) {
            check_twin_folders(game_dir, path_from_utf8(file.relative));
            make_game_folders(game_dir, file.relative, folders);
            continue;
        }
        const fs::path backup = extra_backup_path(game_dir, file.relative);
        // The file as it is judged: the game's store may put its own there
        // while ours is copied, and that one must stay.
        const std::optional<FileStamp> judged = file_stamp(destination);
        if (entry_exists(destination)) {
            if (file.relative != TRANSLATION_DATA_NAME && !matches(record, file.relative, destination)) {
                // The game's own file (or one a game update changed since the
                // last install): kept before anything replaces it.
                make_folders(backup.parent_path());
                link_or_copy_atomically(destination, backup);
            }
        } else if (entry_exists(backup)) {
            // The game has dropped the file this backup kept.
            remove_file(backup);
        }
        if (const std::size_t slash = file.relative.rfind('/'); slash != std::string::npos)
            make_game_folders(game_dir, file.relative.substr(0, slash), folders);
        Sha256 digest;
        CopyHooks hooks;
        hooks.on_block = [&digest](std::string_view block) { digest.update(block); };
        hooks.before_rename = [&](const fs::path& staged) {
            file_step_reached("extra:install:" + file.relative + ":staged");
            const InstalledFile now = describe_file(file.relative, staged, digest.hex());
            record.push_back({file.relative, now.size, now.mtime, now.sha256});
            write_extra_record(game_dir, record);
            // Looked at last, next to the rename.
            if (file_stamp(destination) != judged)
                throw Error("Файл игры изменился во время обновления: " + shown(destination) +
                            ". Запустите обновление ещё раз.");
        };
        copy_file_atomically(file.source, destination, hooks);
        installed.insert(file.relative);
    }
    // One state per file from now on: the one just installed. Files of older
    // releases that this one no longer has keep theirs.
    ExtraRecord current;
    for (auto it = record.rbegin(); it != record.rend(); ++it) {
        const bool newest = std::none_of(current.begin(), current.end(),
                                         [&](const InstalledExtra& kept) { return kept.relative == it->relative; });
        if (!installed.count(it->relative) || newest) current.push_back(*it);
    }
    std::reverse(current.begin(), current.end());
    write_extra_record(game_dir, current);
}

ExtraRestore restore_extra_files(const fs::path& game_dir) noexcept {
    ExtraRestore result;
    try {
        const ExtraRecord record = read_extra_record(game_dir);
        std::set<std::string> files;
        for (const InstalledExtra& file : record) files.insert(file.relative);
        // A backup the record does not know yet (an install cut off before
        // it wrote its record) is settled too.
        const fs::path backups = extra_backup_dir(game_dir);
        std::error_code error;
        for (fs::recursive_directory_iterator it(backups, error), end; !error && it != end; it.increment(error)) {
            std::error_code type_error;
            if (!it->is_directory(type_error)) files.insert(relative_text(it->path(), backups));
        }
        for (const std::string& relative : files) {
            const fs::path destination = in_game(game_dir, relative);
            const fs::path backup = extra_backup_path(game_dir, relative);
            try {
                check_twin_folders(game_dir, path_from_utf8(relative).parent_path());
                const std::optional<FileStamp> judged = file_stamp(destination);
                if (is_file(destination) && matches(record, relative, destination)) {
                    file_step_reached("extra:restore:" + relative + ":staged");
                    // A file the game's store put there since it was judged is the game's.
                    if (file_stamp(destination) != judged)
                        throw Error("файл игры изменился во время удаления: " + shown(destination));
                    if (entry_exists(backup)) {
                        replace_file(backup, destination);  // the game's file, back in one step
                    } else {
                        remove_file(destination);  // the translation added it
                    }
                } else if (entry_exists(backup)) {
                    // The game's own file stands there (or the game removed
                    // it): the older one kept here belongs to another build.
                    remove_file(backup);
                }
                result.handled.push_back(relative);
            } catch (const std::exception& failure) {
                result.errors.push_back("Восстановление " + relative + ": " + error_text(failure));
            }
        }
    } catch (const std::exception& failure) {
        result.errors.push_back(std::string("Восстановление дополнительных файлов: ") + error_text(failure));
    } catch (...) {
        result.errors.push_back("Восстановление дополнительных файлов: непредвиденная ошибка");
    }
    remove_extra_folders(game_dir);
    return result;
}

}  // namespace lumvale
