// Program and patcher builds on the release server. A build is published as
// the executable plus a small signed statement (what it is, for which
// system, its build number, size and SHA-256), signed under a context of its
// own, so that no signature made for a translation release (or for the other
// kind of build, or another system) verifies as one:
//
//   <base>/program/<platform>/build.txt (+ .sig)   platform: windows, macos, linux
//   <base>/program/<platform>/<build>/<file>
//   <base>/patcher/<platform>/build.txt (+ .sig)   platform: win, mac
//   <base>/patcher/<platform>/<build>/<file>
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "release/http.h"

namespace lumvale {

enum class BuildKind { Program, Patcher };

inline constexpr char BUILD_STATEMENT_NAME[] = "build.txt";
// The largest executable a statement may announce.
inline constexpr std::uint64_t BUILD_SIZE_LIMIT = 512ull * 1048576;

struct BuildStatement {
    BuildKind kind = BuildKind::Program;
    std::string platform;     // as build_platform_valid allows for the kind
    std::uint64_t build = 0;  // from 1
    std::uint64_t size = 0;   // bytes, from 1 up to BUILD_SIZE_LIMIT
    std::string sha256;       // 32 raw bytes
    std::string file;         // the executable's plain file name
    bool operator==(const BuildStatement&) const = default;
};

// "program" or "patcher".
const char* build_kind_name(BuildKind kind);
// windows|macos|linux for a program, win|mac for a patcher.
bool build_platform_valid(BuildKind kind, std::string_view platform);
// The program's platform name of the running system.
const char* running_program_platform();
// The build number of the running program (a build setting).
std::uint64_t running_program_build();

// The signing context of a statement: "program-build/windows", ...
std::string build_statement_context(BuildKind kind, std::string_view platform);
// The statement's path below the base URL ("program/windows/build.txt") and
// the executable's ("program/windows/12/lumvale-updater.exe").
std::string build_statement_path(BuildKind kind, std::string_view platform);
std::string build_file_path(const BuildStatement& statement);

// A decimal build number from 1, at most 18 digits; 0 when malformed.
std::uint64_t parse_build_number(std::string_view text);
// A plain file name: letters, digits, '.', '-', '_', not starting with '.'.
bool plain_build_file_name(std::string_view name);

// The statement as published (LF line ends).
std::string format_build_statement(const BuildStatement& statement);
// A statement's text, checked line by line: the header names `kind`, every
// field is there once and well formed. Throws Error.
BuildStatement parse_build_statement(std::string_view text, BuildKind kind);

namespace update_protocol {

// The statement at `base_url` (ending in '/') for `kind` and `platform`,
// verified under its own context before it is read, and checked to be for
// that kind and platform. Throws SignatureError, Error, the transfer's errors.
BuildStatement fetch_build_statement(const std::string& base_url, BuildKind kind, std::string_view platform,
                                     double timeout = REQUEST_TIMEOUT, const std::atomic<bool>* cancel = nullptr,
                                     Patience patience = Patience::Full, Deadline deadline = NO_DEADLINE);

}  // namespace update_protocol
}  // namespace lumvale
