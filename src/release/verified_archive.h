// A release archive that an elevated run checks and unpacks through one
// handle: a file swapped in at the archive's path after the check is never
// read, so what is unpacked is exactly what was verified.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "release/extract.h"

namespace lumvale {

class VerifiedArchive {
public:
    // Opens `archive` never through a link, held so that nobody writes,
    // renames or deletes it while it is open (on Windows; elsewhere the
    // open file stays the one read whatever replaces its name), takes its
    // SHA-256 from that handle and verifies `signature` (64 raw bytes) over
    // it for `context` (such as "1.1/patch.zip"). Throws SignatureError when
    // the signature does not verify, Error when the file cannot be read.
    VerifiedArchive(const std::filesystem::path& archive, std::string_view context, std::string_view signature);

    // safe_extract from the same handle.
    void extract(const std::filesystem::path& destination, const ExtractProgress& progress = {},
                 const std::atomic<bool>* cancel = nullptr, const ExtractPlan& plan = {});

private:
    PinnedFile file_;
};

// Unpacks through `held` when the run holds its archive so, else from the
// archive at `archive`'s path.
void safe_extract(std::optional<VerifiedArchive>& held, const std::filesystem::path& archive,
                  const std::filesystem::path& destination, const ExtractProgress& progress = {},
                  const std::atomic<bool>* cancel = nullptr, const ExtractPlan& plan = {});

}  // namespace lumvale
