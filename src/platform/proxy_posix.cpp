#include "platform/proxy.h"

namespace lumvale {

// Here the environment variables are the system's proxy settings.
std::optional<SystemProxy> system_proxy(const std::string&) { return std::nullopt; }

}  // namespace lumvale
