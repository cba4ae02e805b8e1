#include "release/kept_download.h"

#include <sstream>
#include <system_error>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/no_follow.h"
#include "platform/platform.h"
#include "release/key_chain.h"
#include "release/signatures.h"

namespace fs = std::filesystem;

namespace lumvale {
namespace {

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::uint64_t> to_number(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// A record is a few short lines; anything larger is no record of ours.
constexpr std::size_t RECORD_LIMIT = 64 * 1024;

// One "key=value" line each; values never hold a line break (header values,
// a URL, hexadecimal digits). Written as a regular file of its own, never
// through a link or into a FIFO left in its place.
void write_record(const fs::path& folder, const KeptRecord& record) {
    const fs::path path = folder / KEPT_RECORD_NAME;
    const std::string temporary_name = std::string(KEPT_RECORD_NAME) + ".tmp";
    std::ostringstream out;
    out << "url=" << record.url << "\n"
        << "signature=" << hex_encode(record.signature) << "\n"
        << "validator=" << record.where.validator << "\n"
        << "total=" << record.where.total << "\n"
        << "saved=" << record.saved << "\n";
    const std::string text = std::move(out).str();
    NoFollowFile file(folder, {temporary_name});
    file.write(text.data(), text.size());
    file.close();
    fs::rename(folder / temporary_name, path);
}

// The record's text, read only from a regular file and never blocking; nullopt
// when there is none (or something else stands in its place).
std::optional<std::string> read_record_text(const fs::path& path) {
    try {
        PinnedFile file(path);
        std::string text(RECORD_LIMIT + 1, '\0');
        text.resize(file.read_at(0, text.data(), text.size()));
        if (text.size() > RECORD_LIMIT) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<KeptRecord> read_kept_record(const fs::path& folder) {
    const std::optional<std::string> text = read_record_text(folder / KEPT_RECORD_NAME);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    KeptRecord record;
    bool have_url = false, have_signature = false, have_saved = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "url") {
            record.url = value;
            have_url = !value.empty();
        } else if (key == "signature") {
            record.signature = hex_decode(value);
            have_signature = record.signature.size() == SIGNATURE_SIZE;
        } else if (key == "validator") {
            record.where.validator = value;
        } else if (key == "total") {
            const auto total = to_number(value);
            if (!total) return std::nullopt;
            record.where.total = *total;
        } else if (key == "saved") {
            const auto saved = to_number(value);
            if (!saved) return std::nullopt;
            record.saved = static_cast<long long>(*saved);
            have_saved = true;
        }
    }
    if (!have_url || !have_signature || !have_saved) return std::nullopt;
    std::error_code error;
    const auto size = fs::file_size(folder / KEPT_ARCHIVE_NAME, error);
    if (error) return std::nullopt;
    // Whatever the file holds: a killed run wrote its chunks in order.
    record.where.offset = record.where.total != 0 ? std::min<std::uint64_t>(size, record.where.total) : size;
    return record;
}

namespace {

// The archive and its record; the folder stays, so that a run that starts
// over keeps the folder it checked (in a temporary folder other accounts
// share, one of theirs could take the name in between).
void remove_kept_files(const fs::path& folder) noexcept {
    std::error_code ignored;
    fs::remove(folder / KEPT_ARCHIVE_NAME, ignored);
    fs::remove(folder / KEPT_RECORD_NAME, ignored);
    fs::remove(folder / (std::string(KEPT_RECORD_NAME) + ".tmp"), ignored);
    remove_tree(folder / KEPT_MEMBERS_NAME);
}

}  // namespace

void remove_kept_download(const fs::path& folder) noexcept {
    remove_kept_files(folder);
    std::error_code ignored;
    fs::remove(folder, ignored);  // only when nothing else is in it
}

void remove_stale_kept_download(const fs::path& folder, long long now) noexcept {
    try {
        std::error_code error;
        const long long lifetime = std::chrono::duration_cast<std::chrono::seconds>(KEPT_DOWNLOAD_LIFETIME).count();
        if (!fs::exists(folder / KEPT_ARCHIVE_NAME, error) && !fs::exists(folder / KEPT_RECORD_NAME, error)) {
            // Members alone: they go once nothing has arrived for that long.
            const fs::path members = folder / KEPT_MEMBERS_NAME;
            const auto changed = fs::last_write_time(members, error);
            if (error) return;
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - changed);
            if (age.count() > lifetime) remove_kept_download(folder);
            return;
        }
        const auto record = read_kept_record(folder);
        if (!record || now - record->saved > lifetime || record->saved > now + 86400) remove_kept_download(folder);
    } catch (...) {
        // Only space is at stake; the next update tries again.
    }
}

namespace update_protocol {

fs::path download_kept(const std::string& url, const fs::path& folder, const std::string& context,
                       const ProgressCallback& progress, double timeout, const std::atomic<bool>* cancel,
                       const DownloadHooks& hooks, std::string* signature_out) {
    std::string signature = fetch_signature(url, timeout, cancel);
    if (signature_out) *signature_out = signature;
    fs::create_directories(folder);
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);  // this user's only
    const fs::path archive = folder / KEPT_ARCHIVE_NAME;

    std::optional<KeptRecord> kept = read_kept_record(folder);
    if (kept && (kept->url != url || kept->signature != signature)) kept.reset();
    if (!kept) remove_kept_files(folder);

    auto verify = [&](const std::string& content_digest) {
        verify_release_signature(context, content_digest, signature, cancel);
    };
    // A complete archive from an earlier run: verified again, no transfer.
    if (kept && kept->where.total != 0 && kept->where.offset == kept->where.total) {
        try {
            verify(file_sha256(archive));
            return archive;
        } catch (const SignatureError&) {
            remove_kept_files(folder);
            kept.reset();
        }
    }

    const long long started = kept ? kept->saved : unix_now();
    // The validator the file was begun under: when the server's changed on
    // the way, the release may have been published again under the same
    // version while the transfer was cut.
    std::optional<std::string> begun_under;
    if (kept && kept->where.offset > 0) begun_under = kept->where.validator;
    for (int round = 0;; ++round) {
        DownloadResume resume = kept ? kept->where : DownloadResume{};
        const bool continued = resume.offset > 0;
        DownloadHooks own = hooks;
        own.resume = &resume;
        own.on_start = [&](const DownloadResume& where) {
            if (!begun_under) begun_under = where.validator;
            // Before the first byte: a later run must know what the file is.
            write_record(folder, KeptRecord{url, signature, where, started});
            if (hooks.on_start) hooks.on_start(where);
        };
        std::string content_digest;
        try {
            download_file(url, archive, progress, timeout, cancel, &content_digest, own);
        } catch (...) {
            // download_file kept the file only when it can be continued.
            std::error_code error;
            if (resume.validator.empty() || !fs::exists(archive, error)) remove_kept_files(folder);
            throw;
        }
        try {
            verify(content_digest);
        } catch (const SignatureError&) {
            const bool republished = begun_under && *begun_under != resume.validator;
            if (republished && round == 0) {
                // The signature may have changed with the file: the file as
                // it stands is tried under the new one, then downloaded
                // whole once more.
                std::string fresh = fetch_signature(url, timeout, cancel);
                if (fresh != signature) {
                    signature = std::move(fresh);
                    if (signature_out) *signature_out = signature;
                    bool verified = false;
                    try {
                        verify(content_digest);
                        verified = true;
                    } catch (const SignatureError&) {
                    }
                    if (verified) {
                        try {
                            write_record(folder, KeptRecord{url, signature, resume, started});
                        } catch (...) {
                            // Only a later reuse is at stake.
                        }
                        return archive;
                    }
                }
            }
            remove_kept_files(folder);
            // A kept part that was not what its record said, or a file
            // begun under another validator: once more, whole.
            if ((continued || republished) && round == 0) {
                kept.reset();
                begun_under.reset();
                continue;
            }
            throw;
        }
        // A length the server never announced is known now that the
        // archive verified: a later run reuses it without a request.
        if (resume.total == 0 && resume.offset > 0) {
            resume.total = resume.offset;
            try {
                write_record(folder, KeptRecord{url, signature, resume, started});
            } catch (...) {
                // Only a later reuse is at stake.
            }
        }
        return archive;
    }
}

}  // namespace update_protocol
}  // namespace lumvale
