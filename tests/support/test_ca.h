// A throw-away certificate authority for the HTTPS tests: a CA certificate
// and a server certificate signed by it, written as PEM files. Clients trust
// the CA through CURL_CA_BUNDLE; verification is never switched off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumvale::test {

struct TlsFiles {
    std::filesystem::path ca_cert;      // PEM, the CA to trust
    std::filesystem::path server_cert;  // PEM, signed by the CA
    std::filesystem::path server_key;   // PEM, PKCS#8
};

struct ServerNames {
    std::vector<std::string> dns = {"localhost"};
    std::vector<std::string> ips = {"127.0.0.1"};
};

// Creates a new CA and a server certificate for `names` in `dir` (created
// when missing). Every call makes a new, unrelated CA.
TlsFiles make_test_ca(const std::filesystem::path& dir, const ServerNames& names = {});

}  // namespace lumvale::test
