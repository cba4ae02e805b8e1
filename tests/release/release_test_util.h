// Small helpers shared by the release channel suites (header only); the
// temporary folder and file helpers come from the test support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "release/http.h"
#include "support/temp_dir.h"

namespace lumvale::test {

inline constexpr std::size_t MiB = 1048576;

// Deterministic bytes that differ from chunk to chunk.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t state = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(state & 0xff);
    }
    return out;
}

// No proxy and no extra trusted roots from the caller's environment: the
// tests talk to 127.0.0.1 only.
inline void clear_network_environment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE"}) {
        set_env(name, std::nullopt);
    }
}

// Records every progress call.
struct ProgressLog {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

}  // namespace lumvale::test
