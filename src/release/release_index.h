// The signed index of a release archive: where each member lies in
// patch.zip and what it holds once unpacked, so that a client can fetch the
// members it needs by byte range and check each one on its own. It is a
// file of its own beside the archive ("patch.index", signed under
// "{version}/patch.index"); a server without it serves whole archives only.
//
// Text, UTF-8, one record a line (LF), in this order:
//   lumvale-release-index 1
//   archive <size> <sha256>
//   directory <begin> <end> <sha256>
//   member <begin> <end> <method> <size> <sha256> <name>    (one per member)
//   note <text>                                             (none or more)
// Numbers are decimal, digests 64 lower-case hexadecimal digits. A member's
// range [begin, end) covers its local header, data and data descriptor; the
// directory's covers the central directory and the end records up to the
// end of the archive. <size> and <sha256> of a member are those of its
// unpacked bytes; <name> runs to the end of the line as the archive's
// directory names it (a folder ends in "/"). The notes are the release's
// notes in Russian, one line each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale {

inline constexpr char RELEASE_INDEX_NAME[] = "patch.index";
inline constexpr char RELEASE_INDEX_HEADER[] = "lumvale-release-index 1";

struct IndexRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // past the last byte
    std::uint64_t size() const { return end - begin; }
};

struct IndexMember {
    std::string name;
    IndexRange range;
    std::uint16_t method = 0;
    std::uint64_t size = 0;  // unpacked
    std::string sha256;      // raw 32 bytes, of the unpacked bytes
};

struct ReleaseIndex {
    std::uint64_t archive_size = 0;
    std::string archive_sha256;  // raw 32 bytes
    IndexRange directory;
    std::string directory_sha256;      // raw 32 bytes
    std::vector<IndexMember> members;  // in the order written
    std::string notes;                 // lines joined by LF, empty when none

    // The member of that name, or nullptr.
    const IndexMember* find(std::string_view name) const;
};

// The signing context of a version's index.
std::string release_index_context(std::string_view version);

// The index as text. Throws Error for a name or note that a line cannot
// hold (a line break in it).
std::string format_release_index(const ReleaseIndex& index);

// Parses and checks an index: every record well formed, member names
// unique, every range inside the archive, before the directory and apart
// from every other one, the directory reaching the archive's end. Throws
// Error "Некорректный индекс выпуска: ..." otherwise.
ReleaseIndex parse_release_index(std::string_view text);

// The index of the archive at `archive` (no notes): its layout as the
// updater's reader takes it, each member unpacked by that reader and
// hashed. Throws the reader's errors for an archive it would refuse.
ReleaseIndex index_archive(const std::filesystem::path& archive);

}  // namespace lumvale
