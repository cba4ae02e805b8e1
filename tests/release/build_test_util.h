// Publishes program and patcher builds into a served folder the way
// lumvale-release does, signed with the development key (header only).
#pragma once

#include <filesystem>
#include <string>

#include "platform/digest.h"
#include "platform/fs.h"
#include "release/build_statement.h"
#include "release/signatures.h"
#include "release/signing.h"

namespace lumvale::test {

inline const signing::SigningKey& dev_signing_key() {
    static const signing::SigningKey key =
        signing::SigningKey::load(std::filesystem::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem");
    return key;
}

// Signature of `text` under `context` with the development key.
inline std::string sign_text(const std::string& text, const std::string& context) {
    return dev_signing_key().sign(update_protocol::signed_digest(context, update_protocol::sha256_bytes(text)));
}

// Writes `executable`'s bytes and its statement below `folder` (the base
// URL's folder), signed under `context` (empty: the statement's own).
// Answers the statement as written.
inline BuildStatement publish_build(const std::filesystem::path& folder, BuildKind kind, const std::string& platform,
                                    std::uint64_t build, const std::string& executable_bytes,
                                    const std::string& file = "lumvale-updater", const std::string& context = {}) {
    BuildStatement statement;
    statement.kind = kind;
    statement.platform = platform;
    statement.build = build;
    statement.file = file;
    statement.size = executable_bytes.size();
    statement.sha256 = update_protocol::sha256_bytes(executable_bytes);
    const std::filesystem::path exe = folder / build_file_path(statement);
    std::filesystem::create_directories(exe.parent_path());
    write_file_atomically(exe, executable_bytes);
    const std::filesystem::path text_file = folder / build_statement_path(kind, platform);
    const std::string text = format_build_statement(statement);
    write_file_atomically(text_file, text);
    write_file_atomically(std::filesystem::path(text_file).concat(SIGNATURE_SUFFIX),
                          sign_text(text, context.empty() ? build_statement_context(kind, platform) : context));
    return statement;
}

}  // namespace lumvale::test
