// New builds of the patcher from the signed channel, installed into the
// agent folder's "bin/<platform id>/" in place of the one there. The pin that
// elevated runs check (patcher_sha256.txt) is then taken from the verified
// statement, never from the file; and once a patcher came that way, every
// later install pins that statement's digest too.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/program_files.h"
#include "platform/platform.h"
#include "release/build_statement.h"

namespace lumvale {

// The patcher's folder and file for the game layout.
std::filesystem::path patcher_folder(const std::filesystem::path& game_dir, Platform platform);
std::filesystem::path patcher_file(const std::filesystem::path& game_dir, Platform platform);

// The statement the installed patcher came with; nullopt when it came with
// the translation's installer (or the record cannot be read).
std::optional<BuildStatement> installed_patcher_build(const std::filesystem::path& game_dir,
                                                      Platform platform) noexcept;

struct PatcherUpdateResult {
    std::optional<std::uint64_t> updated_to;
    std::string failure;  // logged as it was
};

// Finds a patcher build above the installed one for the layout's platform,
// stages and verifies it, puts it in place of the patcher and pins its
// statement's digest. An elevated run does nothing. Failures keep the old
// patcher and go to agent.log. Never throws.
PatcherUpdateResult update_patcher_build(const std::filesystem::path& game_dir, const std::string& base_url,
                                         Platform platform, bool elevated,
                                         const std::atomic<bool>* cancel = nullptr) noexcept;

// What an install pins for the patcher it ran: the digest of the statement
// the patcher came with, else (no statement) the file's as before.
void pin_patcher_after_install(const std::filesystem::path& game_dir, const std::filesystem::path& patcher,
                               Platform platform);

}  // namespace lumvale
