// The proxy that the user configured in the system's own settings. The
// standard proxy environment variables are read by the HTTP client itself;
// this is the fallback when none of them is set.
#pragma once

#include <optional>
#include <string>

namespace lumvale {

struct SystemProxy {
    std::string proxy;     // "host:port" or a proxy URL
    std::string no_proxy;  // comma-separated hosts or domains reached directly
};

// The proxy for URLs of `scheme` ("http" or "https"), or nullopt for a
// direct connection. Never fails.
std::optional<SystemProxy> system_proxy(const std::string& scheme);

}  // namespace lumvale
