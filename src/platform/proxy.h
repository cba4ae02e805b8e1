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
// direct connection. Given the `url` itself, Windows also runs the
// automatic configuration (a script's address, or detection on the network)
// for it; a script that cannot be had falls back to the fixed proxy. macOS
// reads the network settings (`scutil --proxy`). Never fails.
std::optional<SystemProxy> system_proxy(const std::string& scheme, const std::string& url = {});

// The proxy of `scheme` in the output of macOS's `scutil --proxy` (a
// printed dictionary: HTTPEnable, HTTPProxy, HTTPPort, the same for HTTPS,
// ExceptionsList). Automatic configuration scripts are not run.
std::optional<SystemProxy> parse_scutil_proxy(const std::string& text, const std::string& scheme);

}  // namespace lumvale
