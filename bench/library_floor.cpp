// What merely loading the program's libraries costs a process, for the idle
// agent's figures beside it (scripts/bench.sh).
// Linux: linked against the same shared libraries as lumvale-updater and
// running none of its code (relocations, library start-up code, the pages the
// loader touches).
// Windows: the program is static, so the libraries are the system DLLs it
// imports; they are named on the command line and loaded before the wait.
// Without arguments it only waits (the bench's running game).
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    for (int i = 1; i < argc; ++i) LoadLibraryA(argv[i]);
#else
    (void)argc;
    (void)argv;
#endif
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
