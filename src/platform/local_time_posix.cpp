// Local time on POSIX systems: localtime_r, safe beside other threads.
#include "platform/local_time.h"

#include <time.h>

namespace lumvale {

std::tm local_time(std::int64_t unix_time) {
    const std::time_t time = static_cast<std::time_t>(unix_time);
    std::tm local{};
    ::localtime_r(&time, &local);
    return local;
}

std::tm local_time_now() { return local_time(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace lumvale
