/*
 * The argv bytes are passed on unchanged, and argv[0] is left out.
 */
#include "platform/args.h"

namespace lumvale {

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace lumvale
