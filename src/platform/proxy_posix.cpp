#include "platform/proxy.h"

#include "platform/process.h"

namespace lumvale {

#if defined(__APPLE__)
// The network settings of System Settings, as `scutil --proxy` prints them.
std::optional<SystemProxy> system_proxy(const std::string& scheme, const std::string&) {
    try {
        const CommandResult result = command_runner().run({"/usr/sbin/scutil", "--proxy"});
        if (result.exit_code != 0) return std::nullopt;
        return parse_scutil_proxy(result.output, scheme);
    } catch (...) {
        return std::nullopt;
    }
}
#else
// Here the environment variables are the system's proxy settings.
std::optional<SystemProxy> system_proxy(const std::string&, const std::string&) { return std::nullopt; }
#endif

}  // namespace lumvale
