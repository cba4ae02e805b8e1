// Bytes on the wire of an update by member against today's whole archive,
// side by side in one run: the real update run (no window) against the
// loopback server, the stand-in patcher given as the first argument.
//   1. today: a first install from a release without an index (the whole archive);
//   2. a minor release (one of four descriptions changed, the copy trees the
//      same) over the installed one, with an index;
//   3. a recovery after the store replaced one chapter's data file.
// Prints one line per case: "<case> <bytes sent> <goal bytes>", where the
// goal is 1.1 x (the changed member + the index), 1.1 x that chapter's
// description; exits 1 when a goal is missed or an install came out wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "engine/update_run.h"
#include "platform/digest.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "release/release_index.h"
#include "release/signing.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace lumvale;

namespace {

const char* const TARGETS[] = {"ch_sel", "ch1", "ch3", "ch4"};
const char* const FILES[] = {"data.win", "chapter1_windows/data.win", "chapter3_windows/data.win",
                             "chapter4_windows/data.win"};

struct Bench {
    fs::path root;
    fs::path builds;
    fs::path game;
    signing::SigningKey key;
    std::size_t description_size;

    void sign(const fs::path& file, const std::string& context) { signing::write_signature_file(key, file, context); }

    // Release `version`: four descriptions (those of `changed` made anew), a copy tree.
    void release(const std::string& version, const std::vector<std::string>& changed, bool index) {
        std::vector<test::ZipMember> members;
        std::uint32_t seed = 1;
        for (const char* name : TARGETS) {
            const bool anew = std::find(changed.begin(), changed.end(), name) != changed.end();
            members.emplace_back(std::string("patch/") + name + "/data.win.json",
                                 test::incompressible_bytes(description_size, seed++ + (anew ? 1000 : 0)),
                                 test::ZIP_DEFLATE);
        }
        for (int i = 0; i < 20; ++i)
            members.emplace_back("patch/copy/chapter3/lang/file" + std::to_string(i) + ".json",
                                 test::incompressible_bytes(64 * 1024, 500 + i), test::ZIP_DEFLATE);
        members.emplace_back("patch/copy/ru_data.json", "{\"ru\": true}\n");
        const fs::path archive = builds / version / "patch.zip";
        fs::create_directories(archive.parent_path());
        test::write_zip(archive, members);
        sign(archive, version + "/patch.zip");
        if (index) {
            const fs::path file = builds / version / RELEASE_INDEX_NAME;
            test::write_file(file, format_release_index(index_archive(archive)));
            sign(file, release_index_context(version));
        }
    }
    void versions(const std::string& text) {
        test::write_file(builds / "versions", text);
        sign(builds / "versions", "versions");
    }
    std::uint64_t index_size(const std::string& version) {
        return fs::file_size(builds / version / RELEASE_INDEX_NAME);
    }
    std::uint64_t member_range(const std::string& version, const std::string& name) {
        const ReleaseIndex index = parse_release_index(test::read_file(builds / version / RELEASE_INDEX_NAME));
        return index.find(name)->range.size();
    }
};

bool update(test::HttpServer& server, const fs::path& game, bool recovery) {
    RunInputs inputs;
    inputs.versions_url = server.url("/builds/versions");
    inputs.base_url = server.url("/builds/");
    inputs.game_dir = game;
    UpdateRun run(inputs);
    if (recovery) run.begin_recovery();
    run.update();
    while (auto event = run.events().try_take()) {
        if (const auto* error = std::get_if<event::Error>(&*event))
            std::fprintf(stderr, "member bench: %s: %s\n", error->heading.c_str(), error->details.c_str());
    }
    return run.outcome().result == RunResult::Updated;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumvale_member_bench PATCHER [MiB per description]\n");
        return 2;
    }
    const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
    const fs::path root = create_temp_dir("lumvale_member_bench_");
    Bench bench{root, root / "server" / "builds", root / "game",
                signing::SigningKey::load(fs::path(LUMVALE_SOURCE_DIR) / "tests/fixtures/dev-release-key.pem"),
                mib * 1048576};
    set_env("LUMVALE_INI_PATH", path_to_utf8(root / "settings" / "lumvale_updater.ini"));
    fs::create_directories(root / "tmp");
    set_env("TMPDIR", path_to_utf8(root / "tmp"));
    for (int i = 0; i < 4; ++i) test::write_file(bench.game / FILES[i], std::string("GAME-") + TARGETS[i] + "\n");
    const fs::path kit = bench.game / "lumvale_update" / "bin" / "win";
    fs::create_directories(kit);
    fs::copy_file(argv[1], kit / "Datamend.exe");

    test::HttpServer server;
    server.serve_directory(root / "server");
    int status = 0;
    auto report = [&](const char* what, std::uint64_t sent, double goal) {
        std::printf("%s %llu %.0f\n", what, static_cast<unsigned long long>(sent), goal);
        if (goal > 0 && static_cast<double>(sent) > goal) status = 1;
    };
    auto measured = [&](bool recovery) {
        const std::uint64_t before = server.bytes_sent();
        if (!update(server, bench.game, recovery)) status = 1;
        return server.bytes_sent() - before;
    };

    // 1. Today's path: the whole archive.
    bench.release("1.1", {}, false);
    bench.versions("1.1\n");
    const std::uint64_t whole = measured(false);
    report("whole-archive", whole, 0);

    // 2. A minor release over it, with an index. The first one by member
    // records which description each target came from; 1.2 then changes one.
    bench.release("1.2", {}, true);
    bench.versions("1.1\n1.2\n");
    measured(false);
    bench.release("1.3", {"ch3"}, true);
    bench.versions("1.1\n1.2\n1.3\n");
    const std::string ch3 = "patch/ch3/data.win.json";
    report("minor-release", measured(false),
           1.1 * static_cast<double>(bench.member_range("1.3", ch3) + bench.index_size("1.3")));

    // 3. The store replaces chapter 3.
    test::write_file(bench.game / FILES[2], "GAME-ch3 build 2\n");
    report("recovery-one-chapter", measured(true), 1.1 * static_cast<double>(bench.member_range("1.3", ch3)));

    server.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
