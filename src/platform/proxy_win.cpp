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
        if (equals != std::string::npos && trim(entry.substr(0, equals)) == scheme)
            return trim(entry.substr(equals + 1));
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

// What the automatic configuration says for `url`: the proxy ("" for a
// direct connection), or nullopt when it could not be run (no script found,
// a script that failed).
std::optional<std::string> auto_config_proxy(const std::string& url, const std::string& scheme, bool detect,
                                             const std::wstring& script) {
    HINTERNET session = ::WinHttpOpen(L"LumvaleUpdater/3.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return std::nullopt;
    // Fetching a script or looking for one on the network must not hold the
    // update up for long.
    ::WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000);
    const std::wstring target = win::widen(url);
    WINHTTP_PROXY_INFO info{};
    auto ask = [&](DWORD flags) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = flags;
        if (flags & WINHTTP_AUTOPROXY_CONFIG_URL) options.lpszAutoConfigUrl = script.c_str();
        if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT)
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = TRUE;  // a script behind the Windows login
        if (::WinHttpGetProxyForUrl(session, target.c_str(), &options, &info)) return true;
        // Once more without a login, as Microsoft advises for scripts that need none.
        options.fAutoLogonIfChallenged = FALSE;
        return ::WinHttpGetProxyForUrl(session, target.c_str(), &options, &info) != FALSE;
    };
    const bool answered =
        (!script.empty() && ask(WINHTTP_AUTOPROXY_CONFIG_URL)) || (detect && ask(WINHTTP_AUTOPROXY_AUTO_DETECT));
    ::WinHttpCloseHandle(session);
    if (!answered) return std::nullopt;
    std::string proxy;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
        // "host:port; other:port" (the script's fallbacks): the first one.
        std::string list = win::narrow(info.lpszProxy);
        for (char& c : list) {
            if (c == ' ' || c == '\t') c = ';';
        }
        std::istringstream entries(list);
        std::string entry;
        while (proxy.empty() && std::getline(entries, entry, ';')) proxy = proxy_for_scheme(trim(entry), scheme);
    }
    if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
    return proxy;
}

}  // namespace

std::optional<SystemProxy> system_proxy(const std::string& scheme, const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    std::string proxy_list = config.lpszProxy ? win::narrow(config.lpszProxy) : std::string();
    std::string bypass = config.lpszProxyBypass ? win::narrow(config.lpszProxyBypass) : std::string();
    const std::wstring script = config.lpszAutoConfigUrl ? std::wstring(config.lpszAutoConfigUrl) : std::wstring();
    const bool detect = config.fAutoDetect != FALSE;
    if (config.lpszProxy) ::GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass) ::GlobalFree(config.lpszProxyBypass);
    if (config.lpszAutoConfigUrl) ::GlobalFree(config.lpszAutoConfigUrl);
    // Automatic configuration first, as Windows applies it; a script that
    // cannot be had leaves the fixed proxy.
    if (!url.empty() && (detect || !script.empty())) {
        if (const auto decided = auto_config_proxy(url, scheme, detect, script)) {
            if (decided->empty()) return std::nullopt;  // the script says DIRECT
            return SystemProxy{*decided, {}};
        }
    }
    const std::string proxy = proxy_for_scheme(proxy_list, scheme);
    if (proxy.empty()) return std::nullopt;
    return SystemProxy{proxy, bypass_list(bypass)};
}

}  // namespace lumvale
