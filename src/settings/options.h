// The options record every role receives, filled from the command line by the
// entry point's parser; the roles below the entry point read it from here.
#pragma once

#include <string>

#include "lumvale/build_config.h"

namespace lumvale {

inline constexpr int AGENT_DEFAULT_INTERVAL = 5;  // seconds between two watch steps

// The parsed command line, one field per option, handed unchanged to the
// roles that take options.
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

}  // namespace lumvale
