// A game folder as an update leaves it (Windows layout): translated data files
// with the game's own ones as backups, the program in the launcher's place,
// the translation's files, the agent folder and home, and the settings file.
#pragma once

#include "support/command_recorder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/takeover.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace uninstall_test {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

using lumvale::test::ScopedEnv;
using lumvale::test::TempDir;
using lumvale::test::write_file;

// Missing files read as "".
inline std::string read_file(const fs::path& path) { return lumvale::test::read_file_or_empty(path); }

// Commands exit with 1 (no task, no agent) unless `respond` says otherwise.
using Recorder = lumvale::test::CommandRecorder;

struct GameFile {
    const char* name;    // patch target name
    const char* target;  // relative path
    const char* backup;
};

inline const std::vector<GameFile>& game_files() {
    static const std::vector<GameFile> files = {
        {"ch_sel", "data.win", "data.orig.win"},
        {"ch1", "chapter1_windows/data.win", "chapter1_windows/data.orig.win"},
        {"ch3", "chapter3_windows/data.win", "chapter3_windows/data.orig.win"},
        {"ch4", "chapter4_windows/data.win", "chapter4_windows/data.orig.win"},
    };
    return files;
}

// The game's own content of each data file; `size` pads it (for slow copies).
inline const std::string& original_content(const std::string& name, std::size_t size = 0) {
    static std::map<std::pair<std::string, std::size_t>, std::string> made;
    std::string& content = made[{name, size}];
    if (content.empty()) {
        content = "FORM original " + name + " ";
        const std::string pattern = "abcdefghijklmnopqrstuvw";
        while (content.size() < size) content.append(pattern, 0, std::min(pattern.size(), size - content.size()));
    }
    return content;
}

// Marks a file immutable (even root cannot delete it) or clears the mark;
// false when the file system does not support it.
inline bool set_immutable(const fs::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// A file that resists deletion for the lifetime of the object.
struct UndeletableFile {
    fs::path path;
    bool held = false;
    explicit UndeletableFile(fs::path file) : path(std::move(file)) {
        write_file(path, "held open");
        held = set_immutable(path, true);
    }
    ~UndeletableFile() {
        if (held) set_immutable(path, false);
    }
    UndeletableFile(const UndeletableFile&) = delete;
    UndeletableFile& operator=(const UndeletableFile&) = delete;
};

inline std::string program_signature() {
    return std::string(reinterpret_cast<const char*>(lumvale::PROGRAM_SIGNATURE), lumvale::PROGRAM_SIGNATURE_SIZE);
}

// The game's files of a newer build, as a game update delivers them.
inline std::string new_build_content(const std::string& name) { return "FORM new build of the game " + name; }

inline std::string translated_content(const std::string& name) {
    return "FORM translated " + name + " lumvale_translation_version";
}

// The folders of one test: game, settings file and home (agent home below it).
struct UpdatedGame {
    TempDir temp;
    fs::path game = temp.path / "Game";
    fs::path ini = temp.path / "settings" / "lumvale_updater.ini";
    fs::path home = temp.path / "home";
    fs::path local = temp.path / "Local";
    ScopedEnv ini_env{"LUMVALE_INI_PATH", ini.string()};
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv local_env{"LOCALAPPDATA", local.string()};
    // The uninstall cleans the user's temporary folder: this one.
    fs::path tmp = temp.path / "tmp";
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    std::size_t data_size;
    const std::string launcher = "MZ the game's own launcher";
    // Any build of the program carries its signature.
    const std::string program = "MZ the translation updater " + program_signature();

    explicit UpdatedGame(std::size_t data_size = 0) : data_size(data_size) {
        for (const GameFile& file : game_files()) {
            write_file(game / file.backup, original_content(file.name, data_size));
            fs::permissions(game / file.backup, fs::perms(0640));
            // An old modification time that the restored file must carry again.
            struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
            ::utimensat(AT_FDCWD, (game / file.backup).c_str(), times, 0);
            write_file(game / file.target, translated_content(file.name));
        }
        write_file(game / "chapter2_windows/data.win", "FORM chapter 2, never patched");
        write_file(game / "deltarune_original.exe", launcher);
        write_file(game / "DELTARUNE.exe", program);
        write_file(game / "update.exe", program);
        write_file(game / "ru_data.json", "{}");
        write_file(game / "lumvale_translation_version.json", "{\"version\": \"1.2\"}");
        write_file(game / "lumvale_update/bin/win/Datamend.exe", "patcher");
        write_file(game / "lumvale_update/agent.log", "[2026-01-01 00:00:00] x\n");
        write_file(home / ".local/share/Lumvale/lumvale-agent", "agent");
        write_file(local / "Lumvale/lumvale-agent.exe", "agent");
        write_file(ini,
                   "[LUMVALE]\nlv_version = 1.2\nlv_latest_version = 1.3\nlv_request_patch = 1\n"
                   "lv_game_volume = 7\n");
    }

    fs::path agent_home(lumvale::Platform platform) const {
        return platform == lumvale::Platform::Windows ? local / "Lumvale" : home / ".local/share/Lumvale";
    }

    std::string settings() const { return read_file(ini); }
    // The settings as the uninstall leaves them: the three entries "0", the
    // game's own entries kept.
    bool settings_reset() const {
        std::string text = settings();
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());  // CR LF on Windows
        for (const char* line :
             {"lv_version = 0\n", "lv_latest_version = 0\n", "lv_request_patch = 0\n", "lv_game_volume = 7\n"})
            if (text.find(line) == std::string::npos) return false;
        return true;
    }
};

}  // namespace uninstall_test
