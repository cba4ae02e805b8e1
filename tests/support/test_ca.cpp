/*
 * Issues a fresh CA and a server certificate signed by it, then writes the CA certificate, the
 * server certificate and the server key as PEM files. Both certificates take the same path: a key,
 * the common fields from new_cert, the issuer name, the extensions, and last the signature, which
 * covers everything set before it. A failed check throws, and the owning pointers free keys and
 * certificates on the way out. Calls share only the serial counter.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace lumvale::test {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    // The context lets OpenSSL derive values: "hash" digests the public key of `cert`, and
    // "keyid:always" copies the subject key identifier of `issuer`. So the key must already be
    // set, and the CA needs its identifier before the server certificate refers to it.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so `ext` is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour back tolerates a clock that runs slightly behind; the end is seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& writer) {
#ifdef _WIN32
    FILE* file = ::_wfopen(path.c_str(), L"wb");
#else
    FILE* file = std::fopen(path.c_str(), "wb");
#endif
    check(file != nullptr, "open PEM file");
    // The result is kept until the file is closed, because check() may throw.
    const int ok = writer(file);
    std::fclose(file);
    check(ok == 1, "write PEM file");
}

}  // namespace

TlsFiles make_test_ca(const std::filesystem::path& dir, const ServerNames& names) {
    std::filesystem::create_directories(dir);
    // Atomic, so concurrent calls in one process still get distinct serials under the same CA
    // name.
    static std::atomic<long> serial{1};

    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert(ca_key.get(), "Lumvale Test CA", serial++);
    // Issuer equals subject: the CA is self-signed, with its own key below.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    KeyPtr server_key = new_key();
    const std::string cn = names.dns.empty() ? std::string("test server") : names.dns.front();
    CertPtr server = new_cert(server_key.get(), cn, serial++);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    // Names a.test and b.test give "DNS:a.test,DNS:b.test"; with no names and no IPs the extension
    // is left out.
    std::string san;
    for (const auto& dns : names.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : names.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, san);
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

    TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(files.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    write_pem(files.server_cert, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    write_pem(files.server_key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace lumvale::test
