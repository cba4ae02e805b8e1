/*
 * Downloads only those byte ranges of a release archive that hold the wanted members and unpacks
 * them as if the whole archive were there. The signed index gives each member's place and hash;
 * neighbouring ranges are merged, stored end to end in one parts file and read through a view that
 * maps archive offsets to it. The range with the archive's directory comes first and is compared
 * with the index before any member is unpacked. Apart from cancellation, standard exceptions leave
 * as IndexFallback, which callers can tell from other errors.
 */
#include "release/member_fetch.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/digest.h"
#include "platform/platform.h"
#include "release/extract.h"
#include "release/signatures.h"
#include "settings/product.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

// Folder entries have no content to hash, so the check after unpacking passes over them.
bool is_folder(const std::string& name) { return !name.empty() && name.back() == '/'; }

// The fetched parts in one file, read back at their places in the archive.
class FetchedParts : public ArchiveSource {
public:
    FetchedParts(fs::path file, std::uint64_t archive_size) : file_(std::move(file)), size_(archive_size) {}

    void add(const IndexRange& range, std::uint64_t at) { parts_.push_back({range, at}); }
    // Called after each part: reopening drops what the stream had buffered, so the bytes just
    // written can be read.
    void open() {
        if (in_.is_open()) in_.close();
        in_.open(file_, std::ios::binary);
        if (!in_) throw Error("Не удалось открыть " + path_to_utf8(file_));
    }

    // The full archive's size, not that of the parts file, so that offsets taken from the
    // archive's directory stay valid.
    std::uint64_t size() const override { return size_; }
    fs::path path() const override { return file_; }
    // Bytes that no part covers read as zeros, not as an error. With an archive of 1000 bytes and
    // the part 900 to 1000 stored at 0, a read of 100 bytes at 950 is cut to 50 and taken from
    // file position 50.
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (offset >= size_) return 0;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
        auto* out = static_cast<char*>(buffer);
        std::memset(out, 0, count);
        const std::uint64_t end = offset + count;
        for (const Part& part : parts_) {
            const std::uint64_t from = std::max(offset, part.range.begin);
            const std::uint64_t to = std::min(end, part.range.end);
            if (from >= to) continue;
            // A failure left over from an earlier read would make the seek and this read fail too.
            in_.clear();
            in_.seekg(static_cast<std::streamoff>(part.at + (from - part.range.begin)));
            if (!in_.read(out + (from - offset), static_cast<std::streamsize>(to - from)))
                throw Error("Не удалось прочитать " + path_to_utf8(file_));
        }
        return count;
    }

private:
    struct Part {
        IndexRange range;
        std::uint64_t at;  // in the file
    };
    fs::path file_;
    std::uint64_t size_;
    std::vector<Part> parts_;
    std::ifstream in_;
};

}  // namespace

ReleaseIndex fetch_release_index(const std::string& index_url, const std::string& context, double timeout,
                                 const std::atomic<bool>* cancel) {
    try {
        return parse_release_index(update_protocol::request_signed_text(index_url, context, timeout, cancel));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw IndexFallback(error.what());
    }
}

// Ranges are half-open. The directory is always included, since members cannot be located without
// it. An unknown name throws here, which lets fetch_members use the index entries of `names`
// without a null check.
std::vector<IndexRange> member_ranges(const ReleaseIndex& index, const std::vector<std::string>& names,
                                      std::uint64_t gap) {
    std::vector<IndexRange> wanted{index.directory};
    for (const std::string& name : names) {
        const IndexMember* member = index.find(name);
        if (!member) throw IndexFallback("В индексе выпуска нет файла " + name);
        wanted.push_back(member->range);
    }
    std::sort(wanted.begin(), wanted.end(), [](const IndexRange& a, const IndexRange& b) { return a.begin < b.begin; });
    std::vector<IndexRange> merged;
    for (const IndexRange& range : wanted) {
        // Ranges at most `gap` bytes apart become one request, at the price of fetching the bytes
        // between. With a gap of 100, 0 to 500 and 550 to 800 merge into 0 to 800.
        if (!merged.empty() && range.begin <= merged.back().end + gap) {
            // The larger end is kept because a range may lie wholly inside the one before it.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::uint64_t fetch_members(const std::string& archive_url, const ReleaseIndex& index,
                            const std::vector<std::string>& names, const fs::path& work, const fs::path& destination,
                            const ProgressCallback& progress, double timeout, const std::atomic<bool>* cancel,
                            const MemberArrived& arrived) {
    std::vector<IndexRange> ranges = member_ranges(index, names);
    std::uint64_t total = 0;
    // Counted after merging, so the total includes the bytes between members and matches what
    // progress reports.
    for (const IndexRange& range : ranges) total += range.size();
    // The part with the directory first: every member is read through it.
    std::stable_partition(ranges.begin(), ranges.end(),
                          [&](const IndexRange& range) { return range.end == index.directory.end; });
    try {
        fs::create_directories(work);
        const fs::path parts_file = work / "parts.bin";
        FetchedParts parts(parts_file, index.archive_size);
        std::ofstream out(parts_file, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("Не удалось создать " + path_to_utf8(parts_file));
        std::uint64_t written = 0;
        bool directory_checked = false;
        for (const IndexRange& range : ranges) {
            // Parts lie in the file in order of download: if 900 to 1000 comes first it takes
            // positions 0 to 100, and the archive's 0 to 100 follows at 100.
            const std::uint64_t at = written;
            request_range(
                archive_url, range.begin, range.end, index.archive_size,
                [&](std::uint64_t offset, const char* data, std::size_t size) {
                    // The place follows from the offset reported with the data, so bytes delivered
                    // a second time would overwrite the first copy instead of being appended.
                    out.seekp(static_cast<std::streamoff>(at + offset));
                    out.write(data, static_cast<std::streamsize>(size));
                    if (!out) throw Error("Не удалось записать " + path_to_utf8(parts_file));
                    if (progress) progress(at + offset + size, total);
                },
                timeout, cancel);
            // The parts are read back through a separate stream, which cannot see what is still in
            // this one's buffer.
            out.flush();
            if (!out) throw Error("Не удалось записать " + path_to_utf8(parts_file));
            written = at + range.size();
            parts.add(range, at);
            parts.open();

            if (!directory_checked) {
                // The directory as indexed.
                std::string directory(static_cast<std::size_t>(index.directory.size()), '\0');
                parts.read_at(index.directory.begin, directory.data(), directory.size());
                // The layout read below rests on this directory, so it must match the index before
                // any member is looked up in it.
                if (update_protocol::sha256_bytes(directory) != index.directory_sha256)
                    throw IndexFallback("Каталог архива не совпадает с индексом выпуска");
                directory_checked = true;
            }
            // The members this part completes: each entry as indexed, then unpacked and checked.
            std::vector<std::string> ready;
            for (const std::string& name : names) {
                const IndexMember* member = index.find(name);
                // Merging never splits a member, so each one lies wholly inside a single range and
                // waits for no other part.
                if (member->range.begin >= range.begin && member->range.end <= range.end) ready.push_back(name);
            }
            // A range may hold the directory alone.
            if (ready.empty()) continue;
            const ArchiveLayout layout = read_archive_layout(parts, ready);
            for (const ArchiveMemberSpan& span : layout.members) {
                // Position, method and size must agree with the index before anything is unpacked;
                // the content is judged afterwards by its hash.
                const IndexMember* member = index.find(span.name);
                if (!member || member->range.begin != span.begin || member->range.end != span.end ||
                    member->method != span.method || member->size != span.uncompressed_size)
                    throw IndexFallback("Файл архива не совпадает с индексом выпуска: " + span.name);
            }
            safe_extract_members(parts, destination, ready, cancel);
            for (const std::string& name : ready) {
                if (is_folder(name)) continue;
                const fs::path file = destination / path_from_utf8(name);
                // The hash is taken from the unpacked file on disk, so it covers the unpacking and
                // the writing as well as the transfer.
                if (file_sha256(file) != index.find(name)->sha256) {
                    std::error_code ignored;
                    // A file that fails its check does not stay in the destination; an error in
                    // removing it is ignored so that the mismatch is what gets reported.
                    fs::remove(file, ignored);
                    throw IndexFallback("Файл архива не совпадает с индексом выпуска: " + name);
                }
                // Called only after the hash matched, so the receiver may keep the file even if a
                // later range fails.
                if (arrived) arrived(name, file);
            }
        }
        return total;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (const IndexFallback&) {
        throw;
    } catch (const std::exception& error) {
        throw IndexFallback(error.what());
    }
}

}  // namespace lumvale
