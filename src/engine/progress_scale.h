// The update's one progress bar (0-100) shared out among its steps: the
// download fills it up to 55, the unpacking up to 62, each data file patched
// adds 7, and the install shows 94. Only the engine puts numbers on it; the
// steps below it count their own work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumvale::progress_scale {

inline constexpr int DOWNLOAD_END = 55;
inline constexpr int UNPACK_END = 62;
inline constexpr int PER_PATCHED_FILE = 7;
inline constexpr int INSTALL = 94;

// `total` is not 0.
constexpr int download(std::uint64_t done, std::uint64_t total) {
    return static_cast<int>(done * DOWNLOAD_END / total);
}

// Member `index` of `total` (0: taken as 1) unpacked.
constexpr int unpack(std::size_t index, std::size_t total) {
    const std::size_t count = total == 0 ? 1 : total;
    return static_cast<int>(DOWNLOAD_END + index * (UNPACK_END - DOWNLOAD_END) / count);
}

// `done` data files patched (0 while the first ones are prepared).
constexpr int build(std::size_t done) { return UNPACK_END + PER_PATCHED_FILE * static_cast<int>(done); }

}  // namespace lumvale::progress_scale
