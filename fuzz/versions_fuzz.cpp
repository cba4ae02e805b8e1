// The versions list parser and the release URL builder on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "release/versions.h"

using namespace lumvale;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Digits and single inner dots only: "1.2.3" passes, while "", ".1", "1." and "1..2" fail.
bool is_version(const std::string& s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos) return false;
    return s.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<std::string> list = parse_versions(text);
        require(!list.empty());
        for (std::size_t i = 0; i < list.size(); ++i) {
            require(is_version(list[i]));
            require(!IGNORED_VERSIONS.count(list[i]));
            // Compares with each earlier entry, so a duplicate is caught wherever it stands.
            for (std::size_t j = 0; j < i; ++j) require(list[j] != list[i]);
            // Neighbours must ascend by key. Equal keys are allowed here, although equal texts
            // were ruled out just above.
            if (i) require(compare_version_keys(normalize_version(list[i - 1]), normalize_version(list[i])) <= 0);
            require(version_url(list[i], "patch.zip", "https://h.example/builds/") ==
                    "https://h.example/builds/" + list[i] + "/patch.zip");
        }
    } catch (const Error&) {
    }

    // Two halves as two versions and a file name.
    std::string a = text.substr(0, size / 2), b = text.substr(size / 2);
    // Outside any try block: arbitrary text must yield a key, and an exception here would end the
    // run as a crash.
    VersionKey ka = normalize_version(a), kb = normalize_version(b);
    require(!ka.empty() && !kb.empty());
    // Swapping the arguments must give the exact negative, so a result of 1 one way has to be -1
    // the other.
    require(compare_version_keys(ka, kb) == -compare_version_keys(kb, ka));
    require(!(is_newer(a, b) && is_newer(b, a)));
    try {
        std::string url = version_url(a, b, "https://h.example/x/builds/?q#f");
        require(url.rfind("https://h.example/", 0) == 0);
        // Neither the base's "?q#f" nor such characters from the two halves may reach the finished
        // URL.
        require(url.find_first_of("?# ") == std::string::npos);
    } catch (const Error&) {
        // An Error is accepted only for an ignored version; any other text has to produce a URL.
        require(IGNORED_VERSIONS.count(a));
    }
    return 0;
}
