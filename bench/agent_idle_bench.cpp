// The watch agent's loop alone, without the rest of the program: the same
// run_watch the --watch role runs, linked only against the agent's own
// libraries (as the static Windows build carries only what it uses).
// scripts/bench.sh runs it, and the real program, on an idle game folder and
// reads their CPU time and peak memory from /proc.
// Usage: lumvale_agent_idle_bench GAME_DIR
#include <cstdio>

#include "agent/watch.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GAME_DIR\n", argv[0]);
        return 2;
    }
    lumvale::leave_working_folder();
    return lumvale::run_watch(5, lumvale::path_from_utf8(argv[1]));  // the command line's default interval
}
