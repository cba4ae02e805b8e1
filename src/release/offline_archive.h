// A release archive the player has on disk (no connection to the server, a
// release handed out on a disk): "patch.zip" with its signature beside it
// ("patch.zip.sig", as on the server) and the version it is said to be of.
// It is read through one handle into the run's own staging folder and
// verified there exactly as a downloaded archive, under the version's
// context, so a file changed, swapped or linked at its path after it was
// read is never what gets unpacked.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "release/http.h"

namespace lumvale {

struct OfflineArchive {
    std::filesystem::path archive;
    std::string version;
};

// The archive was refused: the message says why and what to do, in a
// sentence the player can read.
class ArchiveRefused : public Error {
public:
    using Error::Error;
};

// The signature file that belongs to `archive`: its name with ".sig" appended.
std::filesystem::path offline_signature_path(const std::filesystem::path& archive);

// Refuses a version that is no version of a versions list, or an ignored one.
void check_offline_version(const std::string& version);

// Copies the archive to `copy` (a new file in a folder of this run's own)
// from one handle opened without following a link, and reads its 64-byte
// signature the same way. Answers the signature. Progress counts the bytes
// copied (total: the archive's size); a set `cancel` stops with
// UpdateCancelled. Throws ArchiveRefused when either file is missing, not a
// regular file or the signature is not 64 bytes; the system's error when
// `copy` cannot be written.
std::string copy_offline_archive(const OfflineArchive& offline, const std::filesystem::path& copy,
                                 const ProgressCallback& progress = {}, const std::atomic<bool>* cancel = nullptr);

// The version a release folder on disk is named after ("…/1.2/patch.zip",
// as the release server lays it out); empty when its name is no version.
std::string version_of_release_folder(const std::filesystem::path& archive);

// The refusal of an archive whose signature did not verify for its version.
ArchiveRefused offline_archive_rejected(const OfflineArchive& offline);

}  // namespace lumvale
