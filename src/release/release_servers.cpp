/*
 * Decides which servers may give a release file and walks through them until one does. The main
 * server is tried first, then the mirrors that pass the filter; a failure blamed on the server
 * leads to the next one, and any other ends the walk. Verification is up to the caller's `fetch`:
 * it must throw on bad bytes, since a normal return counts as success.
 */
#include "release/release_servers.h"

#include <algorithm>
#include <cctype>

#include "platform/error.h"
#include "release/http.h"
#include "release/signatures.h"
#include "release/versions.h"
#include "settings/product.h"

namespace lumvale {
namespace {

bool has_scheme(const std::string& url, const char* scheme) {
    const std::string_view prefix(scheme);
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
}

// The same folder whatever its trailing slashes.
std::string folder_of(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::vector<std::string> usable_mirrors(const std::vector<std::string>& mirrors, const std::string& base_url) {
    const bool plain_main = has_scheme(base_url, "http://");
    std::vector<std::string> usable;
    // Each mirror must pass every test in turn, and the first of equal entries keeps its place, so
    // the list's order stays the order of trying.
    for (const std::string& mirror : mirrors) {
        if (!is_mirror_url(mirror)) continue;
        if (!has_scheme(mirror, "https://") && !plain_main) continue;
        if (folder_of(mirror) == folder_of(base_url)) continue;
        if (std::find(usable.begin(), usable.end(), mirror) == usable.end()) usable.push_back(mirror);
    }
    return usable;
}

bool is_server_failure(const std::exception& error) {
    if (dynamic_cast<const UpdateCancelled*>(&error)) return false;
    // Forged or broken bytes, or a signature that is no signature.
    if (dynamic_cast<const SignatureError*>(&error)) return true;
    // A status answer is judged by its number here, because the general switch below answers false
    // for HttpStatus: 500 moves on, 403 does not unless its cause says otherwise. A proxy's
    // refusal is ruled out first, so that its 5xx is not blamed on the server.
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
        if (status->cause() == TransferCause::ProxyRefused) return false;
        return status->cause() == TransferCause::NotFound || status->cause() == TransferCause::ServerBusy ||
               status->status() >= 500;
    }
    if (const auto* transfer = dynamic_cast<const TransferError*>(&error)) {
        switch (transfer->cause()) {
            case TransferCause::NoConnection:
            case TransferCause::Timeout:
            case TransferCause::ConnectionCut:
            case TransferCause::ServerBusy:
            case TransferCause::NotFound:
            case TransferCause::Certificate:
            case TransferCause::Other:  // a malformed answer
                return true;
            case TransferCause::HttpStatus:
            case TransferCause::Disk:
            case TransferCause::ProxyUnreachable:
            case TransferCause::ProxyRefused: return false;
        }
    }
    // What is neither a signature nor a transfer error, such as an error of the caller's own,
    // would meet the next server too.
    return false;
}

std::string fetch_release_file(
    const ReleaseServers& servers, const std::string& version, const std::string& file_name,
    const std::function<void(const std::string& url)>& fetch,
    const std::function<void(const std::exception& failure, const std::string& next_server)>& on_next) {
    std::vector<std::string> order{servers.base_url};
    for (const std::string& mirror : usable_mirrors(servers.mirrors, servers.base_url)) order.push_back(mirror);
    std::exception_ptr first_failure;
    for (std::size_t i = 0; i < order.size(); ++i) {
        try {
            fetch(version_url(version, file_name, order[i]));
            return order[i];
        } catch (const std::exception& error) {
            if (!is_server_failure(error)) throw;
            // Only the first failure is kept, and the main server goes first, so it is the main
            // server's. The exception has to be captured here, while it is still being handled.
            if (!first_failure) first_failure = std::current_exception();
            // Not called after the last server, as none follows. An exception from `on_next`
            // leaves the function and ends the search.
            if (i + 1 < order.size() && on_next) on_next(error, order[i + 1]);
        }
    }
    // Reached only when every server failed. The order holds at least the main server, so a
    // failure has been stored by now.
    std::rethrow_exception(first_failure);
}

}  // namespace lumvale
