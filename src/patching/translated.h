// Which patch targets still hold the translated file the program installed.
//
// Every install records, for each target it replaces, the size, modification
// time and SHA-256 of the translated file it puts there, in a small file of
// the agent folder. A target that matches one of its recorded files is ours,
// and its backup is the game's file it was built from. A target that matches
// none is judged by its own bytes: the game's data files never carry the
// translation marker, so one that carries it is ours whatever the record
// says (none kept by an older build, one cut short), and one without it was
// put there by the game, its backup belonging to an older build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lumvale {

inline constexpr char TRANSLATED_RECORD_NAME[] = "translated_files.txt";

// One translated file the program put in a target.
struct InstalledFile {
    std::string name;  // patch target name
    std::uintmax_t size = 0;
    long long mtime = 0;  // file clock ticks of its modification time
    std::string sha256;   // 64 lower-case hex digits
};
using InstalledRecord = std::vector<InstalledFile>;

std::filesystem::path translated_record_path(const std::filesystem::path& game_dir);

// The record; empty when there is none or it cannot be read. Malformed lines
// are skipped.
InstalledRecord read_translated_record(const std::filesystem::path& game_dir);

// Whether the record holds `name` at exactly this size and time: the
// program's own file, known without reading it.
bool recorded_as_is(const InstalledRecord& record, const std::string& name, std::uintmax_t size, long long mtime);

// Replaces the record in one step (flushed temporary sibling). Throws Error.
void write_translated_record(const std::filesystem::path& game_dir, const InstalledRecord& record);

enum class TargetContent {
    Missing,     // no target file
    Translated,  // the program's translated file: the backup is the game's file it came from
    GameFile,    // the game's own file: any backup belongs to another build
};

struct TargetCheck {
    TargetContent content = TargetContent::Missing;
    bool by_record = false;  // decided by the record, not by the target's marker
};

// Whether `path` holds one of the files recorded for target `name`: equal
// size and time decide without reading; a recorded size with another time
// is digested. Throws Error when the file cannot be read.
bool matches_record(const InstalledRecord& record, const std::string& name, const std::filesystem::path& path);

// One answer per row of the platform's target table, in table order. A size
// and modification time equal to a recorded file's decide without reading;
// a file of a recorded size whose time differs is digested; a file the
// record does not know is searched for the marker. Throws Error when a file
// that decides cannot be read.
std::vector<TargetCheck> check_targets(const std::filesystem::path& game_dir, Platform platform = host_platform());

// The record entry of a file as it stands now, with its digest already known.
InstalledFile describe_file(const std::string& name, const std::filesystem::path& path, const std::string& sha256);

// The record entry of a file as it stands now, reading it for its digest.
InstalledFile digest_file(const std::string& name, const std::filesystem::path& path);

}  // namespace lumvale
