// The servers that hold a release's files: the main base URL first, then the
// mirrors that the verified versions list names, in its order. A file that
// one server fails to give (no connection, a busy or broken server, no such
// file, bytes or a signature that do not verify) is taken from the next one;
// whatever a server gives is verified the same way, so a mirror is trusted
// no more than the network between.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace lumvale {

struct ReleaseServers {
    std::string base_url;              // the main server
    std::vector<std::string> mirrors;  // tried after it, in order
};

// The mirrors of a verified versions list that may stand in for `base_url`:
// https ones, and http ones only when the main server is plain http itself
// (a mirror never lowers what the connection guarantees). The main server
// itself is not repeated.
std::vector<std::string> usable_mirrors(const std::vector<std::string>& mirrors, const std::string& base_url);

// Whether `error`, raised while one server gave a file, is that server's
// doing, so the next server is asked. A cancellation, a full or unwritable
// disk, a proxy that refuses every request and a failure of the caller's
// own are not: they pass on at once.
bool is_server_failure(const std::exception& error);

// Calls `fetch` with the URL of `file_name` of release `version` (version_url)
// at each server in turn until a call returns, and answers the base URL of
// the server that gave it. A call that fails by is_server_failure moves on
// (after `on_next` is told the failure and the server tried next); any other
// failure passes on at once. When every server failed, the main server's
// failure passes on. Throws version_url's error for an ignored version.
std::string fetch_release_file(
    const ReleaseServers& servers, const std::string& version, const std::string& file_name,
    const std::function<void(const std::string& url)>& fetch,
    const std::function<void(const std::exception& failure, const std::string& next_server)>& on_next = {});

}  // namespace lumvale
