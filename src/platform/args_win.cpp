#include "platform/args.h"
#include "platform/win_util.h"

#include <windows.h>
#include <shellapi.h>

namespace lumvale {

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        // Fall back to what the C runtime gave us.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace lumvale
