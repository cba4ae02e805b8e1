// The process's own command line.
#pragma once

#include <string>
#include <vector>

namespace lumvale {

// The arguments after the program name, as UTF-8. On Windows they are taken
// from the wide command line, so no argument depends on the ANSI code page.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace lumvale
