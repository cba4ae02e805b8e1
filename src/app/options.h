// The command line parser: fills the options record every role receives.
#pragma once

#include <string>
#include <vector>

#include "settings/options.h"

namespace lumvale {

// What parsing decided: either options to run with, or an exit right away
// (help on stdout with 0, a rejected command line on stderr with 2).
struct ParseResult {
    bool run = false;
    Options options;
    int exit_code = 0;
    std::string out;  // for the standard output stream
    std::string err;  // for the standard error stream
};

// `args` are the arguments after the program name; `program` names the
// program in the usage line.
ParseResult parse_args(const std::vector<std::string>& args, const std::string& program = "lumvale-updater");

// Parses the process's command line; on help or a rejected command line it
// writes the text and ends the process (0 or 2).
Options parse_args(int argc, char** argv);

// The help text ("usage" line, description and every option).
std::string help_text(const std::string& program);

}  // namespace lumvale
