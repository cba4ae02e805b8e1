/*
 * Takes in a release archive from disk: it checks the version, reads the signature beside the
 * archive and streams the archive into a copy. The copying itself proves nothing: it hands back
 * the signature, which still has to be verified against the copy, and the last function words the
 * refusal when that fails. Trouble with what the player supplied is thrown as ArchiveRefused,
 * trouble with writing the copy as other errors, so a caller can tell the two apart.
 */
#include "release/offline_archive.h"

#include <fstream>
#include <memory>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "release/signatures.h"
#include "release/versions.h"
#include "settings/product.h"

namespace fs = std::filesystem;

namespace lumvale {

fs::path offline_signature_path(const fs::path& archive) {
    fs::path signature = archive;
    signature += SIGNATURE_SUFFIX;
    return signature;
}

void check_offline_version(const std::string& version) {
    if (!is_valid_version(version))
        throw ArchiveRefused("Версия архива указана неверно: " + version +
                             ". Укажите номер версии перевода, например 1.2.10.");
    if (IGNORED_VERSIONS.count(version))
        throw ArchiveRefused("Версия " + version + " игнорируется и не может быть установлена");
}

// The version and the presence of both files are checked before anything is created, so these
// refusals leave no copy behind. A cancel or a later error can leave a partial one at `copy`,
// which the caller has to clear away.
std::string copy_offline_archive(const OfflineArchive& offline, const fs::path& copy, const ProgressCallback& progress,
                                 const std::atomic<bool>* cancel) {
    check_offline_version(offline.version);
    const std::string shown = path_to_utf8(offline.archive);
    const fs::path signature_path = offline_signature_path(offline.archive);
    if (!entry_exists(offline.archive)) throw ArchiveRefused("Файл архива не найден: " + shown + ".");
    if (!entry_exists(signature_path))
        throw ArchiveRefused("Рядом с архивом нет его файла подписи " + path_to_utf8(signature_path) +
                             ". Он выпускается вместе с архивом: положите его рядом с " +
                             path_to_utf8(offline.archive.filename()) + " и выберите архив снова.");
    std::string signature;
    try {
        PinnedFile file(signature_path);
        // One byte more than a signature is asked for, so that a longer file gives itself away: a
        // file of 65 bytes or of 1000 yields 65 here and fails the size test below, without being
        // read whole.
        signature.resize(SIGNATURE_SIZE + 1);
        signature.resize(file.read_at(0, signature.data(), signature.size()));
    } catch (const Error& error) {
        throw ArchiveRefused("Не удалось прочитать файл подписи " + path_to_utf8(signature_path) + ": " + error.what());
    }
    if (signature.size() != SIGNATURE_SIZE)
        throw ArchiveRefused("Файл подписи " + path_to_utf8(signature_path) +
                             " не подходит: в нём должно быть ровно 64 байта. Возьмите файл .sig, выпущенный "
                             "вместе с архивом.");

    std::unique_ptr<PinnedFile> file;
    std::uint64_t total = 0;
    // A file can exist and still not open, so the reader's error is turned into a refusal that
    // names the archive.
    try {
        file = std::make_unique<PinnedFile>(offline.archive);
        total = file->size();
    } catch (const Error& error) {
        throw ArchiveRefused("Не удалось прочитать архив " + shown + ": " + error.what());
    }
    fs::create_directories(copy.parent_path());
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Не удалось создать файл " + path_to_utf8(copy));
    std::vector<char> chunk(DOWNLOAD_CHUNK_SIZE);
    std::uint64_t done = 0;
    // The end is found by a read that gives nothing, not by `total`, which serves only the
    // progress calls. An empty archive gives an empty copy and no progress call.
    for (;;) {
        if (cancel && cancel->load()) throw UpdateCancelled();
        std::size_t got = 0;
        try {
            got = file->read_at(done, chunk.data(), chunk.size());
        } catch (const Error& error) {
            throw ArchiveRefused("Не удалось прочитать архив " + shown + ": " + error.what());
        }
        if (got == 0) break;
        out.write(chunk.data(), static_cast<std::streamsize>(got));
        if (!out) throw Error("Не удалось записать файл " + path_to_utf8(copy));
        done += got;
        if (progress) progress(done, total);
    }
    // Closing flushes what the stream still buffers, so a full disk may show only here; without
    // the test after it a cut copy would pass as complete.
    out.close();
    if (!out) throw Error("Не удалось записать файл " + path_to_utf8(copy));
    return signature;
}

std::string version_of_release_folder(const fs::path& archive) {
    const std::string name = path_to_utf8(archive.parent_path().filename());
    return is_valid_version(name) && !IGNORED_VERSIONS.count(name) ? name : std::string();
}

ArchiveRefused offline_archive_rejected(const OfflineArchive& offline) {
    return ArchiveRefused("Архив " + path_to_utf8(offline.archive) +
                          " не принят: он не прошёл проверку подлинности "
                          "для версии " +
                          offline.version +
                          ". Файл повреждён, обрезан, подделан или выпущен для "
                          "другой версии перевода. Ничего не установлено.");
}

}  // namespace lumvale
