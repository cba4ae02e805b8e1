#include "engine/self_update.h"

#include <utility>

#include "engine/staging.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "release/signatures.h"

namespace lumvale {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t HASH_BLOCK = 1048576;

}  // namespace

void check_held_build(PinnedFile& held, const BuildStatement& statement) {
    if (held.size() != statement.size)
        throw IntegrityError("Скачанная сборка не совпадает с подписанным описанием: размер " +
                             std::to_string(held.size()) + " вместо " + std::to_string(statement.size));
    Sha256 digest;
    std::string block(HASH_BLOCK, '\0');
    std::uint64_t offset = 0;
    while (offset < statement.size) {
        const std::size_t got = held.read_at(offset, block.data(), block.size());
        if (got == 0) break;
        digest.update(std::string_view(block.data(), got));
        offset += got;
    }
    if (offset != statement.size || digest.bytes() != statement.sha256)
        throw IntegrityError("Скачанная сборка не совпадает с подписанным описанием: SHA-256");
}

std::optional<BuildStatement> find_newer_build(const BuildCheck& check) {
    BuildStatement statement;
    try {
        statement = update_protocol::fetch_build_statement(check.base_url, check.kind, check.platform, check.timeout,
                                                           check.cancel, check.patience, check.deadline);
    } catch (const HttpStatusError& error) {
        // A server that publishes no build of this kind.
        if (error.cause() == TransferCause::NotFound) return std::nullopt;
        throw;
    }
    if (statement.build <= check.current) return std::nullopt;
    return statement;
}

StagedBuild::StagedBuild(BuildStatement statement, fs::path folder, fs::path executable,
                         std::unique_ptr<PinnedFile> held)
    : statement_(std::move(statement)),
      folder_(std::move(folder)),
      executable_(std::move(executable)),
      held_(std::move(held)) {}

StagedBuild::~StagedBuild() {
    held_.reset();
    remove_tree(folder_);
}

std::unique_ptr<StagedBuild> stage_verified_build(const std::string& base_url, const BuildStatement& statement,
                                                  const StageOptions& options) {
    if (!plain_build_file_name(statement.file)) throw IntegrityError("Некорректное имя файла сборки");
    const std::string label = std::string(build_kind_name(statement.kind)) + "_" + std::to_string(statement.build);
    const fs::path folder = options.elevated_game_dir.empty()
                                ? create_staging_dir(label)
                                : create_private_staging_dir(options.elevated_game_dir, label);
    try {
        const fs::path executable = folder / path_from_utf8(statement.file);
        const std::uint64_t limit = statement.size;
        download_file(
            base_url + build_file_path(statement), executable,
            [&](std::uint64_t done, std::uint64_t total) {
                if (done > limit || total > limit)
                    throw IntegrityError("Сервер отдаёт сборку больше подписанного размера");
                if (options.progress) options.progress(done, total);
            },
            options.timeout, options.cancel);
        // Runnable first: the handle that is then held is the one checked.
        make_executable(executable);
        auto held = std::make_unique<PinnedFile>(executable);
        check_held_build(*held, statement);
        if (options.selftest) {
            const int code =
                run_command_bounded({path_to_utf8(executable), "--selftest"}, options.selftest_timeout).exit_code;
            if (code != 0)
                throw Error("Новая сборка " + std::to_string(statement.build) + " не прошла самопроверку (код " +
                            std::to_string(code) + ")");
        }
        return std::make_unique<StagedBuild>(statement, folder, executable, std::move(held));
    } catch (...) {
        remove_tree(folder);
        throw;
    }
}

}  // namespace lumvale
