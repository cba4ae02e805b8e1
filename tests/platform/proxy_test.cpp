// The macOS proxy settings as `scutil --proxy` prints them, from recorded
// outputs (tests/fixtures/scutil).
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace lumvale {
namespace {

// Takes the fixture's bare name: "manual" is read from tests/fixtures/scutil/manual.txt below
// LUMVALE_SOURCE_DIR.
std::string recorded(const std::string& name) {
    return test::read_file(std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/scutil" / (name + ".txt"));
}

TEST(ScutilProxy, RecordedOutputs) {
    struct Case {
        const char* output;
        const char* scheme;
        std::optional<std::string> proxy;
        std::string no_proxy;
    };
    const std::vector<Case> cases = {
        {"manual", "https", "secure-proxy.corp.example:8443", "local,169.254.0.0/16,intranet.corp.example"},
        {"manual", "http", "proxy.corp.example:3128", "local,169.254.0.0/16,intranet.corp.example"},
        {"http_only", "http", "192.168.1.10:8080", "local,169.254.0.0/16"},
        {"http_only", "https", std::nullopt, ""},  // HTTPS goes direct
        {"direct", "https", std::nullopt, ""},
        {"auto_config", "https", std::nullopt, ""},  // scripts are not run: direct
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.scheme);
        const auto proxy = parse_scutil_proxy(recorded(c.output), c.scheme);
        ASSERT_EQ(proxy.has_value(), c.proxy.has_value());
        if (!proxy) continue;
        EXPECT_EQ(proxy->proxy, *c.proxy);
        EXPECT_EQ(proxy->no_proxy, c.no_proxy);
    }
    EXPECT_FALSE(parse_scutil_proxy("", "https"));
    EXPECT_FALSE(parse_scutil_proxy("scutil: command not found\n", "http"));
}

}  // namespace
}  // namespace lumvale
