// Safe extraction of a release archive (ZIP) into a staging folder: every
// member is tested to land inside the destination before it is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumvale {

class PinnedFile;

// Largest LZMA dictionary a member may ask for: the dictionary of the
// strongest presets of xz, 7-Zip and libarchive (level 9). The decoder
// reserves the whole dictionary at once, so a larger one is refused before
// decoding starts.
inline constexpr std::uint32_t LZMA_DICTIONARY_LIMIT = 64u << 20;

inline constexpr char EXTRACT_CANCELLED_MESSAGE[] = "Распаковка отменена";

// Called after each member with its 1-based index and the member count
// (directory entries included). May throw to stop the extraction; the
// error leaves safe_extract unchanged.
using ExtractProgress = std::function<void(std::size_t index, std::size_t total)>;

// Called once the archive's layout is checked, before the first member is
// written, with the sum of the members' declared sizes (what the unpacked
// tree will take). May throw to stop before anything is written.
using ExtractPlan = std::function<void(std::uint64_t unpacked_bytes)>;

// Extracts every member of the ZIP archive at `archive` below `destination`
// (created when missing), in central-directory order. Fails with
// "Недопустимый путь в архиве: {name}" at the first member that would land
// outside, with UpdateCancelled ("Распаковка отменена") when `cancel` is set
// before a member,
// and with the reader's or the system's error otherwise. Members extracted
// before a failure stay where they are. The archive's layout is checked
// before any member is written: member data may not overlap, and each local
// header must agree with its directory entry. A member's output stops with
// an error as soon as it passes its declared size, and falls short of it
// with an error too. Nothing is written through a link.
void safe_extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                  const ExtractProgress& progress = {}, const std::atomic<bool>* cancel = nullptr,
                  const ExtractPlan& plan = {});

// The same from an archive held open: every byte comes through that one
// handle, whatever lies at its path meanwhile.
void safe_extract(PinnedFile& archive, const std::filesystem::path& destination, const ExtractProgress& progress = {},
                  const std::atomic<bool>* cancel = nullptr, const ExtractPlan& plan = {});

// Where each member of an archive lies, as the extraction reads it.
struct ArchiveMemberSpan {
    std::string name;  // decoded and normalised, as extraction takes it
    std::uint16_t method = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t begin = 0;  // its local header
    std::uint64_t end = 0;    // past its data and data descriptor
};

struct ArchiveLayout {
    std::uint64_t size = 0;                  // of the archive file
    std::uint64_t directory_begin = 0;       // the central directory and end records run from here to the end
    std::vector<ArchiveMemberSpan> members;  // in central-directory order
};

// An archive read by offset from elsewhere than one file (parts of it
// fetched by range). read_at answers `count` bytes unless the archive ends
// first; bytes it does not hold read as zeros.
class ArchiveSource {
public:
    virtual ~ArchiveSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) = 0;
    virtual std::filesystem::path path() const = 0;  // for messages
};

// Only the members named (as ArchiveMemberSpan::name gives them), with the
// same checks and rules as safe_extract: their local headers must agree with
// the directory and their bytes lie apart. A name the directory lacks fails
// with "В архиве нет файла {name}". Members come in directory order.
ArchiveLayout read_archive_layout(ArchiveSource& archive, const std::vector<std::string>& names);
void safe_extract_members(ArchiveSource& archive, const std::filesystem::path& destination,
                          const std::vector<std::string>& names, const std::atomic<bool>* cancel = nullptr);

// The layout of the archive at `archive`, with the checks safe_extract
// makes before it writes anything. Throws the same errors.
ArchiveLayout read_archive_layout(const std::filesystem::path& archive);

}  // namespace lumvale
