// The command line: its record, one field per option, and the parser that
// fills it. It stays in the entry point: each role is handed what it reads.
#pragma once

#include <string>
#include <vector>

#include "lumvale/build_config.h"

namespace lumvale {

inline constexpr int AGENT_DEFAULT_INTERVAL = 5;  // seconds between two watch steps

// The parsed command line, one field per option.
struct Options {
    // The exclusive group: at most one of these is set.
    bool check = false;
    bool patch = false;
    bool consume_request = false;
    bool watch = false;
    bool install_agent = false;
    bool remove_agent = false;
    bool uninstall = false;
    bool recover = false;
    bool selftest = false;

    std::string install_dir;  // empty: the executable's folder
    bool wrapper = false;
    int interval = AGENT_DEFAULT_INTERVAL;
    std::string versions_url = std::string(build::BUILDS_URL) + "versions";
    std::string base_url = build::BUILDS_URL;
    // Given to an elevated twin: the invoking user's settings file and agent
    // home (empty: this user's own).
    std::string ini_path;
    std::string agent_home;
    // An archive on disk to install (with its ".sig" beside it) and the
    // version it is of: both or neither.
    std::string offline_archive;
    std::string offline_version;
};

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
