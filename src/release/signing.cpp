/*
 * Makes Ed25519 keys through OpenSSL's EVP layer and signs files and key statements with them. A
 * key is generated or read from PEM text, then lives behind one owning pointer. For a file, its
 * SHA-256 goes through signed_digest, which binds in the context and domain tag, and sign turns
 * the result into 64 raw bytes. Key statements take the same route, with the hash of their text in
 * place of a file's.
 */
#include "release/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "release/signatures.h"

namespace lumvale::signing {

// Sole owner of the OpenSSL key. EVP_PKEY_free accepts null, so a factory that throws before a key
// exists still cleans up correctly.
struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

// The special members are defined here because unique_ptr can destroy an Impl only where that type
// is complete. A moved-from SigningKey holds no Impl and may only be assigned to or destroyed.
SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate() {
    auto impl = std::make_unique<Impl>();
    impl->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl->key) throw Error("Не удалось создать ключ Ed25519");
    return SigningKey(std::move(impl));
}

namespace {
// Never prompt for a passphrase: encrypted keys are refused.
int no_passphrase(char*, int, int, void*) { return -1; }
}  // namespace

SigningKey SigningKey::from_pem(std::string_view pem) {
    // The BIO reads the caller's bytes in place, so `pem` must outlive it; the explicit size means
    // no terminating zero is needed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    auto impl = std::make_unique<Impl>();
    if (bio) impl->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
    // The PEM reader also loads other key types, such as RSA, hence the check of the id. An
    // encrypted key arrives here as null, because the callback's -1 aborts decryption.
    if (!impl->key || EVP_PKEY_get_id(impl->key) != EVP_PKEY_ED25519)
        throw Error("Файл ключа не содержит закрытый ключ Ed25519 в формате PEM (PKCS#8)");
    return SigningKey(std::move(impl));
}

SigningKey SigningKey::load(const std::filesystem::path& pem_file) {
    std::ifstream file(pem_file, std::ios::binary);
    if (!file) throw Error(system_error_text("Не удалось открыть файл ключа", pem_file, errno));
    std::ostringstream text;
    text << file.rdbuf();
    return from_pem(text.str());
}

std::string SigningKey::to_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Error("Не удалось записать ключ в формате PEM");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed
    // on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string SigningKey::public_key() const {
    std::string raw(PUBLIC_KEY_SIZE, '\0');
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
        size != PUBLIC_KEY_SIZE)
        throw Error("Не удалось получить открытый ключ");
    return raw;
}

std::string SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(SIGNATURE_SIZE, '\0');
    std::size_t size = signature.size();
    // The digest argument stays null because Ed25519 hashes the message itself and OpenSSL refuses
    // a separate digest for it. `size` goes in as the buffer's capacity and comes back as the
    // length written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != SIGNATURE_SIZE)
        throw Error("Не удалось подписать данные");
    return signature;
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file, std::string_view context,
                      std::string_view domain_tag) {
    return key.sign(update_protocol::signed_digest(context, file_sha256(file), domain_tag));
}

std::filesystem::path write_signature_file(const SigningKey& key, const std::filesystem::path& file,
                                           std::string_view context, std::string_view domain_tag) {
    std::filesystem::path target = file;
    // Appends to the name itself: "patch.zip" becomes "patch.zip.sig", where /= would make a path
    // below it.
    target += SIGNATURE_SUFFIX;
    write_file_atomically(target, sign_file(key, file, context, domain_tag));
    return target;
}

KeyStatement sign_key_statement(const SigningKey& key, KeyStatement::Kind kind, const std::string& subject,
                                std::string_view domain_tag) {
    KeyStatement statement{kind, kind == KeyStatement::Kind::Successor ? key.public_key() : std::string(), subject, {}};
    // The signature is filled in last, since the context and text being signed are derived from
    // the statement's other fields.
    statement.signature = key.sign(update_protocol::signed_digest(
        statement_context(statement), update_protocol::sha256_bytes(statement_text(statement)), domain_tag));
    return statement;
}

void write_private_key_file(const SigningKey& key, const std::filesystem::path& path) {
    create_private_file(path, key.to_pem());
}

}  // namespace lumvale::signing
