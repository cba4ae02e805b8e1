/*
 * Turns the text of scutil into the proxy of one scheme. The parser goes line by line and counts
 * braces: plain values of the outer dictionary go into a map, items of the exception array into a
 * list, and other nested values are passed over. The scheme's switch, host and port are looked up
 * only after the last line, so the order of the keys does not matter. Each exception is then
 * rewritten for libcurl or dropped.
 */
#include <map>
#include <sstream>
#include <vector>

#include "platform/proxy.h"

namespace lumvale {
namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// An exception as libcurl's no-proxy list takes it: "*.local" is "local",
// "169.254/16" is "169.254.0.0/16"; patterns it cannot express are left out.
std::optional<std::string> no_proxy_entry(std::string entry) {
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(2);
    if (entry.empty() || entry.find('*') != std::string::npos) return std::nullopt;
    const auto slash = entry.find('/');
    if (slash != std::string::npos && entry.find_first_not_of("0123456789./") == std::string::npos) {
        std::string address = entry.substr(0, slash);
        int dots = 0;
        for (const char c : address) dots += c == '.';
        for (; dots < 3; ++dots) address += ".0";
        entry = address + entry.substr(slash);
    }
    return entry;
}

}  // namespace

std::optional<SystemProxy> parse_scutil_proxy(const std::string& text, const std::string& scheme) {
    std::map<std::string, std::string> values;
    std::vector<std::string> exceptions;
    std::istringstream lines(text);
    std::string line;
    std::string array;  // the key of the array being read
    int depth = 0;
    while (std::getline(lines, line)) {
        const std::string entry = trim(line);
        if (entry == "}") {
            // Falling from depth 2 to 1 closes an array or dictionary of the outer level.
            if (--depth == 1) array.clear();
            continue;
        }
        const auto colon = entry.find(" : ");
        if (colon == std::string::npos) {
            // The opening line of the whole dictionary has no " : " and takes the depth from 0 to
            // 1.
            if (entry.find('{') != std::string::npos) ++depth;
            continue;
        }
        const std::string key = trim(entry.substr(0, colon));
        const std::string value = trim(entry.substr(colon + 3));
        if (value.find('{') != std::string::npos) {
            ++depth;
            if (depth == 2) array = key;
            continue;
        }
        if (depth == 1) {
            values[key] = value;
        } else if (array == "ExceptionsList") {
            // Array items are printed as "0 : *.local"; the index is the key and is dropped.
            exceptions.push_back(value);
        }
    }
    const std::string prefix = scheme == "https" ? "HTTPS" : "HTTP";
    // A missing key reads as an empty string here, so a scheme without the switch counts as off.
    if (values[prefix + "Enable"] != "1") return std::nullopt;
    const std::string host = values[prefix + "Proxy"];
    if (host.empty()) return std::nullopt;
    const std::string port = values[prefix + "Port"];
    SystemProxy proxy{port.empty() ? host : host + ":" + port, {}};
    for (const std::string& exception : exceptions) {
        if (auto item = no_proxy_entry(exception)) proxy.no_proxy += (proxy.no_proxy.empty() ? "" : ",") + *item;
    }
    return proxy;
}

}  // namespace lumvale
