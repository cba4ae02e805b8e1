// Started by the takeover suite as a real process. It holds its own image
// from its start as the program does, says so by creating READY, waits (at
// most 30 s) until the test has created GO, then puts itself into the game
// folder as the recovery does and into the agent home (LOCALAPPDATA) as
// --install-agent does, both as on Windows.
//   lumvale_self_copy READY GO GAME_DIR
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent/install.h"
#include "agent/takeover.h"
#include "platform/self_image.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    lumvale::open_self_image();
    if (argc != 4) return 2;
    std::ofstream(argv[1]) << "ready";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(argv[2])) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
        lumvale::restore_windows_update_client(argv[3], lumvale::Platform::Windows);
        lumvale::deploy_agent_binary(lumvale::Platform::Windows, {[](std::chrono::milliseconds) {}});
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
