// Named mutexes exist on Windows only.
#include "platform/mutex.h"

#include <cstdint>
#include <string>

namespace lumvale {

NamedMutexResult create_named_mutex(const std::string&) { return {}; }
bool named_mutex_exists(const std::string&) { return false; }
void close_named_mutex(std::uintptr_t) {}

}  // namespace lumvale
