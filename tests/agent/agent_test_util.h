// Small fixtures shared by the agent suites: temporary folders, environment
// overrides, whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent_test {

namespace fs = std::filesystem;

using lumvale::test::ScopedEnv;
using lumvale::test::TempDir;
using lumvale::test::write_file;

// Points the user's temporary folder (TMPDIR, or TMP and TEMP on Windows) at `dir`.
struct ScopedTempFolder {
    ScopedEnv tmpdir, tmp, temp;
    explicit ScopedTempFolder(const fs::path& dir)
        : tmpdir("TMPDIR", lumvale::path_to_utf8(dir)),
          tmp("TMP", lumvale::path_to_utf8(dir)),
          temp("TEMP", lumvale::path_to_utf8(dir)) {}
};

// Missing files read as "".
inline std::string read_file(const fs::path& path) { return lumvale::test::read_file_or_empty(path); }

inline fs::path golden(const std::string& name) {
    return fs::path(LUMVALE_SOURCE_DIR) / "tests" / "agent" / "golden" / name;
}

}  // namespace agent_test
