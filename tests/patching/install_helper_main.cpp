// Runs the install of prepared outputs, so a test can kill it at any moment.
//   lumvale_install_helper GAME_DIR RELEASE_DIR OUTPUT_DIR
// Each target is installed from OUTPUT_DIR/<name><suffix>; a target without
// a backup is installed as patched from the current file.
#include <filesystem>
#include <iostream>
#include <vector>

#include "patching/layout.h"
#include "patching/patch.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: lumvale_install_helper GAME_DIR RELEASE_DIR OUTPUT_DIR\n";
        return 2;
    }
    const fs::path game = argv[1];
    const fs::path release = argv[2];
    const fs::path outputs = argv[3];
    const lumvale::PlatformTargets table = lumvale::platform_targets(game);
    std::vector<lumvale::BuildResult> results;
    for (const auto& row : table.targets)
        results.push_back(
            {outputs / (row.name + table.output_suffix), row.target, row.backup, !fs::exists(row.backup)});
    try {
        lumvale::install_patched_files(results, release, game, nullptr);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
