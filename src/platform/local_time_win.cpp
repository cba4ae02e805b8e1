// Local time on Windows: the C runtime's localtime_s, safe beside other threads.
#include "platform/local_time.h"

#include <time.h>

namespace lumvale {

std::tm local_time(std::int64_t unix_time) {
    const std::time_t time = static_cast<std::time_t>(unix_time);
    std::tm local{};
    localtime_s(&local, &time);
    return local;
}

std::tm local_time_now() { return local_time(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace lumvale
