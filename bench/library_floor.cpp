// A program linked against the same shared libraries as lumvale-updater that
// runs none of its code: what merely loading those libraries costs a process
// (relocations, library start-up code, the pages the loader touches).
// scripts/bench.sh reads its memory beside the idle agent's.
#include <chrono>
#include <thread>

int main() {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
