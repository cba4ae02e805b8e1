// Which patch description each translated target was made from, so that an
// update whose description of a target is the same as the one its
// translation came from leaves that target alone (and need not fetch it).
//
// One line per target in the agent folder: its name, the SHA-256 of the
// description, and the SHA-256 of the translated file made from it. An
// entry speaks only for that very file: a target that holds anything else
// (a game update, a build that kept no entry) is patched again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumvale {

inline constexpr char SOURCES_RECORD_NAME[] = "translated_sources.txt";

struct TranslatedSource {
    std::string name;                // patch target name
    std::string description_sha256;  // 64 lower-case hex digits
    std::string translated_sha256;   // of the file made from it
};
using SourcesRecord = std::vector<TranslatedSource>;

std::filesystem::path sources_record_path(const std::filesystem::path& game_dir);

// The record; empty when there is none or it cannot be read. Malformed lines are skipped.
SourcesRecord read_sources_record(const std::filesystem::path& game_dir);
// Replaces the record in one step. Throws Error.
void write_sources_record(const std::filesystem::path& game_dir, const SourcesRecord& record);

// The SHA-256 (hex) of the translated file that `target` holds as the
// record of translated files knows it, or empty: equal size and time decide
// without reading, a recorded size with another time is digested.
std::string recorded_translation(const std::filesystem::path& game_dir, const std::string& name,
                                 const std::filesystem::path& target);

// Whether target `name` holds the translated file made from the
// description of this digest (hex).
bool made_from(const std::filesystem::path& game_dir, const std::string& name, const std::filesystem::path& target,
               const std::string& description_sha256);

}  // namespace lumvale
