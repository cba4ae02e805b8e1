// Local time: the calendar fields of a moment on this computer's clock,
// under its time zone rules.
#pragma once

#include <cstdint>
#include <ctime>

namespace lumvale {

// The local calendar fields of `unix_time` (seconds since 1970, UTC).
std::tm local_time(std::int64_t unix_time);

// The local calendar fields of now.
std::tm local_time_now();

}  // namespace lumvale
