// Stand-in for the game's own launcher in the Windows end-to-end run
// (scripts/windows-e2e.sh): appends one line per start, its arguments, to
// game-started.txt beside itself, and ends with the exit code named by
// game-exit-code.txt there (0 when missing).
#include <fstream>
#include <string>

#include "platform/args.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    using namespace lumvale;
    const std::filesystem::path folder = running_executable().parent_path();
    std::string line = "started";
    for (const std::string& arg : process_arguments(argc, argv)) line += " " + arg;
    std::ofstream(folder / "game-started.txt", std::ios::binary | std::ios::app) << line << "\n";
    int code = 0;
    std::ifstream(folder / "game-exit-code.txt") >> code;
    return code;
}
