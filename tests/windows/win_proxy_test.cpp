// The system proxy as WinHTTP reports the user's settings: written here the
// way the Internet Options dialog stores them (the DefaultConnectionSettings
// record of the current user), then read back through system_proxy.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy.h"
#ifdef LUMVALE_HAVE_TEST_SERVER
#include "support/http_server.h"
#endif

using namespace lumvale;

namespace {

// Checks system_proxy by writing a binary proxy record into the current user's registry and then
// asking for the proxy of a scheme. The fixture opens the key and keeps the old record before a
// test, store builds a new one field by field, and the old state is put back afterwards. The
// record belongs to the whole account, so two of these tests running at the same time would
// overwrite each other's settings.
const wchar_t CONNECTIONS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Low byte first: 23 becomes 17 00 00 00 in hex.
void put32(std::vector<BYTE>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The length stands in front and no null follows. The text proxy.corp.example:3128 gives the
// number 23 and its 23 bytes; an empty text is just four zero bytes.
void put_text(std::vector<BYTE>& out, const std::string& text) {
    put32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Saves and restores the user's record around a test.
class ProxySettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                                    nullptr),
                  ERROR_SUCCESS);
        DWORD size = 0;
        if (::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved_.emplace(size);
            ::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, saved_->data(), &size);
        }
    }
    void TearDown() override {
        if (saved_)
            ::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, saved_->data(),
                             static_cast<DWORD>(saved_->size()));
        else ::RegDeleteValueW(key_, L"DefaultConnectionSettings");
        ::RegCloseKey(key_);
    }
    // flags: 1 direct, 2 fixed proxy, 4 automatic configuration script.
    void store(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
               const std::string& script = "") {
        std::vector<BYTE> record;
        put32(record, 0x46);  // format version
        put32(record, ++counter_);
        put32(record, flags);
        put_text(record, proxy);
        put_text(record, bypass);
        put_text(record, script);
        record.resize(record.size() + 32, 0);  // remaining fields: none set
        ASSERT_EQ(::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, record.data(),
                                   static_cast<DWORD>(record.size())),
                  ERROR_SUCCESS);
    }

    HKEY key_ = nullptr;
    std::optional<std::vector<BYTE>> saved_;
    std::uint32_t counter_ = 100;
};

}  // namespace

TEST_F(ProxySettings, OneProxyForEverySchemeWithItsBypassList) {
    store(1 | 2, "proxy.corp.example:3128", "<local>;*.corp.example;intranet;10.*");
    std::optional<SystemProxy> https = system_proxy("https");
    ASSERT_TRUE(https.has_value()) << "WinHTTP reported no proxy";
    EXPECT_EQ(https->proxy, "proxy.corp.example:3128");
    // The entry <local> becomes the three loopback names, *.corp.example loses its star and dot,
    // and 10.* is left out.
    EXPECT_EQ(https->no_proxy, "localhost,127.0.0.1,::1,corp.example,intranet");
    ASSERT_TRUE(system_proxy("http").has_value());
    EXPECT_EQ(system_proxy("http")->proxy, "proxy.corp.example:3128");
}

TEST_F(ProxySettings, ProxyPerScheme) {
    store(1 | 2, "http=plain.example:80;https=secure.example:443", "");
    ASSERT_TRUE(system_proxy("https").has_value());
    EXPECT_EQ(system_proxy("https")->proxy, "secure.example:443");
    EXPECT_EQ(system_proxy("https")->no_proxy, "");
    EXPECT_EQ(system_proxy("http")->proxy, "plain.example:80");

    // Replaces the record as a whole, so the https proxy stored above no longer counts.
    store(1 | 2, "http=plain.example:80", "");
    EXPECT_FALSE(system_proxy("https").has_value()) << "no proxy named for https: direct";
}

TEST_F(ProxySettings, DirectOrScriptOnlyMeansNoProxy) {
    store(1, "", "");
    EXPECT_FALSE(system_proxy("https").has_value());
    store(1 | 4, "", "", "http://wpad.corp.example/proxy.pac");
    EXPECT_FALSE(system_proxy("https").has_value()) << "without the URL no configuration script is run";
}

// An automatic configuration script, fetched from its address and run by
// WinHTTP, decides per URL; one that cannot be had leaves the fixed proxy.
TEST_F(ProxySettings, AutoConfigScriptDecidesPerUrl) {
#ifdef LUMVALE_HAVE_TEST_SERVER
    test::HttpServer server;
    test::HttpResponse script = test::text_response(
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"direct.example\") return \"DIRECT\";\n"
        "  if (shExpMatch(url, \"http:*\")) return \"PROXY plain.example:8080\";\n"
        "  return \"PROXY office.example:3128; DIRECT\";\n"
        "}\n");
    script.headers.emplace_back("Content-Type", "application/x-ns-proxy-autoconfig");
    server.on("/proxy.pac", script);
    store(1 | 4, "", "", server.url("/proxy.pac"));

    const std::optional<SystemProxy> release = system_proxy("https", "https://release.example/builds/versions");
    ASSERT_TRUE(release.has_value()) << "the script was not run";
    EXPECT_EQ(release->proxy, "office.example:3128");
    EXPECT_EQ(release->no_proxy, "");
    ASSERT_TRUE(system_proxy("http", "http://release.example/builds/versions").has_value());
    EXPECT_EQ(system_proxy("http", "http://release.example/builds/versions")->proxy, "plain.example:8080");
    EXPECT_FALSE(system_proxy("https", "https://direct.example/builds/versions").has_value()) << "DIRECT";
    EXPECT_GE(server.count("/proxy.pac"), 1u);

    store(1 | 2 | 4, "fixed.example:8000", "<local>", server.url("/gone.pac"));
    const std::optional<SystemProxy> fallback = system_proxy("https", "https://release.example/builds/versions");
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->proxy, "fixed.example:8000");
    EXPECT_EQ(fallback->no_proxy, "localhost,127.0.0.1,::1");
    server.stop();
#else
    GTEST_SKIP() << "needs the loopback HTTP server of the builds with the third-party libraries";
#endif
}
