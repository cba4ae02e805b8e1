#include "platform/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <sstream>

#include "platform/win_util.h"

namespace lumvale {
namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "host:port" for every scheme, or "http=host:port;https=host:port".
std::string proxy_for_scheme(const std::string& list, const std::string& scheme) {
    if (list.find('=') == std::string::npos) return trim(list);
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        const auto equals = entry.find('=');
        if (equals != std::string::npos && trim(entry.substr(0, equals)) == scheme) return trim(entry.substr(equals + 1));
    }
    return {};
}

// "<local>;*.corp.example;10.*" in libcurl's form: "localhost,127.0.0.1,corp.example".
// Patterns libcurl cannot express (inner wildcards) are left out.
std::string bypass_list(const std::string& list) {
    std::string out;
    std::string entry;
    std::istringstream entries(list);
    auto add = [&](const std::string& host) { out += (out.empty() ? "" : ",") + host; };
    while (std::getline(entries, entry, ';')) {
        entry = trim(entry);
        if (entry == "<local>") {
            add("localhost,127.0.0.1,::1");
        } else if (entry.rfind("*.", 0) == 0 && entry.find('*', 2) == std::string::npos) {
            add(entry.substr(2));
        } else if (!entry.empty() && entry.find('*') == std::string::npos) {
            add(entry);
        }
    }
    return out;
}

}  // namespace

std::optional<SystemProxy> system_proxy(const std::string& scheme) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    std::string proxy_list = config.lpszProxy ? win::narrow(config.lpszProxy) : std::string();
    std::string bypass = config.lpszProxyBypass ? win::narrow(config.lpszProxyBypass) : std::string();
    if (config.lpszProxy) ::GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass) ::GlobalFree(config.lpszProxyBypass);
    if (config.lpszAutoConfigUrl) ::GlobalFree(config.lpszAutoConfigUrl);
    // Only a fixed proxy is used; automatic configuration scripts are not run.
    const std::string proxy = proxy_for_scheme(proxy_list, scheme);
    if (proxy.empty()) return std::nullopt;
    return SystemProxy{proxy, bypass_list(bypass)};
}

}  // namespace lumvale
