// Single members of a release archive, fetched by byte range as its signed
// index places them, and each checked against that index before anyone uses
// it. Anything unexpected (no index, one that does not verify, a server that
// will not give parts, a part that does not match) throws IndexFallback, and
// the caller takes the whole archive as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "release/http.h"
#include "release/release_index.h"

namespace lumvale {

// Parts closer than this are asked for in one request.
inline constexpr std::uint64_t RANGE_MERGE_GAP = 64 * 1024;

class IndexFallback : public Error {
public:
    using Error::Error;
};

// The index at `index_url`, verified under `context` with its signature at
// `index_url` + ".sig" and parsed. Throws IndexFallback for every failure
// but a cancel (UpdateCancelled).
ReleaseIndex fetch_release_index(const std::string& index_url, const std::string& context,
                                 double timeout = REQUEST_TIMEOUT, const std::atomic<bool>* cancel = nullptr);

// The parts of the archive to ask for: the directory and the members named,
// in order, those at most `gap` apart joined. Throws IndexFallback for a
// name the index lacks.
std::vector<IndexRange> member_ranges(const ReleaseIndex& index, const std::vector<std::string>& names,
                                      std::uint64_t gap = RANGE_MERGE_GAP);

// Called for each member file once it is unpacked and checked, with its
// place below the destination. May throw to stop.
using MemberArrived = std::function<void(const std::string& name, const std::filesystem::path& file)>;

// Fetches those parts of the archive at `archive_url` into `work` and
// unpacks the members named below `destination` (as the archive places
// them) with the archive reader's own rules. The directory's bytes must
// match the index's digest, each member's directory entry its range, method
// and size (so its size is bound before a byte is unpacked), and each
// unpacked file its digest; a file that does not is removed. Progress counts
// the bytes of the parts. The part with the directory comes first, and the
// members of each part are unpacked and checked as soon as it has arrived,
// so a transfer cut later leaves them. Answers the bytes fetched. Throws
// IndexFallback, UpdateCancelled.
std::uint64_t fetch_members(const std::string& archive_url, const ReleaseIndex& index,
                            const std::vector<std::string>& names, const std::filesystem::path& work,
                            const std::filesystem::path& destination, const ProgressCallback& progress = {},
                            double timeout = DOWNLOAD_TIMEOUT, const std::atomic<bool>* cancel = nullptr,
                            const MemberArrived& arrived = {});

}  // namespace lumvale
