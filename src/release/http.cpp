#include "release/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/proxy.h"
#include "platform/socket.h"
#include "platform/utf8.h"
#include "settings/product.h"

namespace lumvale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;
constexpr int MAX_REDIRECTS_TO_ONE_ADDRESS = 4;

// A failure of the connection or of local I/O: retried once. Never leaves
// this file.
struct NetworkFailure {
    std::string text;
    TransferCause cause = TransferCause::Other;
    std::string proxy;
};

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

bool iequals_prefix(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string size_text(std::size_t bytes) { return std::to_string(bytes / 1048576) + " МиБ"; }

// `reference` (absolute or relative) resolved against `base`; empty when
// libcurl cannot make a URL of it.
std::string resolve_reference(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool env_set(const char* name) {
    const auto value = get_env(name);
    return value && !value->empty();
}

// The system's proxy for `url`, when no proxy environment variable (in the
// forms libcurl honours) is set.
std::optional<SystemProxy> proxy_from_settings(const std::string& url) {
    const bool https = iequals_prefix(url, "https:");
    if (env_set("all_proxy") || env_set("ALL_PROXY") || env_set("no_proxy") || env_set("NO_PROXY")) return std::nullopt;
    if (https ? env_set("https_proxy") || env_set("HTTPS_PROXY") : env_set("http_proxy")) return std::nullopt;
    return system_proxy(https ? "https" : "http", url);
}

// `host` is one the no-proxy list names (libcurl's rules: "*", a host, or
// a domain with or without its leading dot).
bool host_bypasses_proxy(const std::string& host, const std::string& list) {
    const std::string lower_host = ascii_lower(host);
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(',', begin), list.size());
        std::string entry = ascii_lower(trim(std::string_view(list).substr(begin, end - begin)));
        begin = end + 1;
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (lower_host == entry) return true;
        if (lower_host.size() > entry.size() &&
            lower_host.compare(lower_host.size() - entry.size(), entry.size(), entry) == 0 &&
            lower_host[lower_host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// The proxy a request for `url` goes through, as the player may be told of
// it: "scheme://host:port" without a login; empty when it goes direct.
std::string proxy_in_use(const std::string& url, const std::optional<SystemProxy>& settings) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> target(curl_url(), curl_url_cleanup);
    char* host_text = nullptr;
    if (!target || curl_url_set(target.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(target.get(), CURLUPART_HOST, &host_text, 0) != CURLUE_OK || !host_text)
        return {};
    const std::string host(host_text);
    curl_free(host_text);
    std::string proxy;
    std::string no_proxy;
    if (settings) {
        proxy = settings->proxy;
        no_proxy = settings->no_proxy;
    } else {
        const bool https = iequals_prefix(url, "https:");
        for (const char* name :
             {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "http_proxy", "all_proxy", "ALL_PROXY"}) {
            if (const auto value = get_env(name); value && !value->empty()) {
                proxy = *value;
                break;
            }
        }
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            if (const auto value = get_env(name); value && !value->empty()) {
                no_proxy = *value;
                break;
            }
        }
    }
    if (proxy.empty() || host_bypasses_proxy(host, no_proxy)) return {};
    // The login stays out of what is shown.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    const std::string with_scheme = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, with_scheme.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return proxy.substr(proxy.find('@') == std::string::npos ? 0 : proxy.rfind('@') + 1);
    std::string shown;
    for (const auto& [part, prefix] :
         {std::pair{CURLUPART_SCHEME, ""}, std::pair{CURLUPART_HOST, "://"}, std::pair{CURLUPART_PORT, ":"}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, 0) == CURLUE_OK && text) {
            shown += prefix;
            shown += text;
            curl_free(text);
        }
    }
    return shown;
}

// What one GET (no redirects followed) does with the response. Both hooks run
// only for a 2xx answer and may throw; the exception stops the transfer and
// is rethrown once libcurl has returned.
// The head of a 2xx answer, as far as the transfer needs it.
struct ResponseHead {
    int status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

struct BodySink {
    std::function<void(const ResponseHead& head)> on_headers;
    std::function<void(const char* data, std::size_t size)> on_data;
    std::vector<std::string> request_headers;  // besides the standard ones (Range, If-Range)
    bool ranged = false;                       // a part was asked for: a 416 goes to on_unsatisfiable
    std::function<void(const ResponseHead& head)> on_unsatisfiable;
    const std::atomic<bool>* cancel = nullptr;  // also watched while no data arrives
    std::function<void()> on_idle;              // the body has begun but no byte came since the last call
    Deadline deadline = NO_DEADLINE;            // for the whole request, redirects included
};

// Milliseconds left until `deadline`, at least 1; nullopt for no deadline.
std::optional<long> milliseconds_left(Deadline deadline) {
    if (deadline == NO_DEADLINE) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<long>(std::clamp<long long>(left, 1, 1LL << 30));
}

bool deadline_passed(Deadline deadline) { return deadline != NO_DEADLINE && Clock::now() >= deadline; }

// The system's or the environment's proxy names its user ("user:password@").
[[maybe_unused]] bool proxy_names_user(const std::optional<SystemProxy>& proxy, const std::string& url) {
    if (proxy) return proxy->proxy.find('@') != std::string::npos;
    const bool https = iequals_prefix(url, "https:");
    for (const char* name :
         {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const auto value = get_env(name); value && !value->empty()) return value->find('@') != std::string::npos;
    }
    return false;
}

bool cancel_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

struct Response {
    int status = 0;
    std::string reason;
    std::string retry_after;
    ResponseHead head;
};

class Transfer {
public:
    Transfer(const std::string& url, double timeout, BodySink& sink) : url_(url), timeout_(timeout), sink_(sink) {}

    Response perform() {
        global_init();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
        if (!handle) throw Error("Не удалось подготовить запрос " + url_);
        curl_ = handle.get();

        curl_slist* raw_headers = nullptr;
        raw_headers = curl_slist_append(raw_headers, "Connection: close");
        raw_headers = curl_slist_append(raw_headers, "Accept:");  // drop libcurl's default Accept
        // Asked for as a header, not through CURLOPT_ACCEPT_ENCODING, which
        // would have libcurl decode a Content-Encoding the server sends
        // anyway: the bytes as served are the ones that are signed.
        raw_headers = curl_slist_append(raw_headers, "Accept-Encoding: identity");
        for (const std::string& header : sink_.request_headers)
            raw_headers = curl_slist_append(raw_headers, header.c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

        char error_buffer[CURL_ERROR_SIZE] = {0};
        if (deadline_passed(sink_.deadline))
            throw NetworkFailure{"no time left for " + url_, TransferCause::Timeout, {}};
        const std::optional<long> left_ms = milliseconds_left(sink_.deadline);
        const long timeout_ms = std::min(std::max(1L, static_cast<long>(timeout_ * 1000)), left_ms.value_or(LONG_MAX));
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are counted here
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, USER_AGENT);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        // These go to the server only: a proxy's CONNECT keeps its connection
        // open, which connection-bound logins (NTLM, Negotiate) need.
        curl_easy_setopt(curl_, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger reads
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        // Everything, name resolution included, ends by the deadline.
        if (left_ms) curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, *left_ms);
        // A name that never resolves must not hold the clean-up: the
        // resolver's thread is left to end on its own.
        curl_easy_setopt(curl_, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
#ifdef _WIN32
        curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        // The conventional override of the trusted roots (also honoured by
        // the curl tool); verification itself always stays on.
        if (auto bundle = get_env("CURL_CA_BUNDLE"); bundle && !bundle->empty())
            curl_easy_setopt(curl_, CURLOPT_CAINFO, bundle->c_str());
        // libcurl reads the proxy environment variables itself; without them
        // the proxy of the system's settings applies.
        const std::optional<SystemProxy> proxy = proxy_from_settings(url_);
        proxy_ = proxy_in_use(url_, proxy);
        if (proxy) {
            curl_easy_setopt(curl_, CURLOPT_PROXY, proxy->proxy.c_str());
            curl_easy_setopt(curl_, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
        }
        // Whatever login the proxy asks for (Basic, Digest, NTLM, Negotiate).
        curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
#ifdef _WIN32
        // Without a user of its own the proxy gets the Windows login's
        // credentials through SSPI (NTLM, Negotiate).
        if (!proxy_names_user(proxy, url_)) curl_easy_setopt(curl_, CURLOPT_PROXYUSERPWD, ":");
#endif
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
        curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::close_socket);
        curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::xferinfo_callback);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);

        last_activity_ = Clock::now();
        const CURLcode code = curl_easy_perform(curl_);
        long connect_code = 0;
        curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        curl_ = nullptr;
        if (connect_code == 407)
            throw HttpStatusError(407, PROXY_AUTH_FAILED_MESSAGE, {}, proxy_, TransferCause::ProxyRefused);

        if (hook_error_) std::rethrow_exception(hook_error_);
        if (timed_out_) {
            throw NetworkFailure{"Operation timed out: no data for " + seconds_text() + " s", TransferCause::Timeout,
                                 proxy_};
        }
        const std::string text = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        // The connection ended before the head of the answer did: libcurl
        // may call that a complete (empty) or a short answer.
        if (!head_complete_ && (code == CURLE_OK || code == CURLE_PARTIAL_FILE))
            throw NetworkFailure{code == CURLE_OK ? "Connection closed inside the response headers" : text,
                                 TransferCause::ConnectionCut, proxy_};
        // The proxy answered the tunnel's CONNECT with an error of its own.
        if (connect_code >= 300) throw NetworkFailure{text, TransferCause::ProxyRefused, proxy_};
        switch (code) {
            case CURLE_OK: break;
            case CURLE_WRITE_ERROR:
                if (!stopped_after_headers_) throw Error("Ошибка запроса " + url_ + ": " + text);
                break;
            case CURLE_PARTIAL_FILE:  // the connection ended before the announced length
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_SHUTDOWN_FAILED:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
            case CURLE_HTTP3:
            case CURLE_QUIC_CONNECT_ERROR:
            case CURLE_PROXY:
            case CURLE_AGAIN: throw NetworkFailure{text, network_cause(code), proxy_};
            default: throw Error("Ошибка запроса " + url_ + ": " + text);
        }

        Response response;
        response.status = status_;
        response.reason = reason_;
        response.retry_after = retry_after_.value_or("");
        response.head = head_;
        response.head.status = status_;
        return response;
    }

    // The Location of a non-2xx answer, resolved against the request's URL.
    std::string redirect_url;
    // The proxy the request went through, as shown (empty: direct).
    const std::string& proxy() const { return proxy_; }

private:
    bool is_success() const { return status_ >= 200 && status_ <= 299; }

    std::string seconds_text() const {
        std::string text = std::to_string(timeout_);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }

    void touch() { last_activity_ = Clock::now(); }

    static std::size_t header_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        self->touch();
        const std::string_view line(buffer, length);
        if (iequals_prefix(line, "HTTP/")) {
            // A new status line (after 1xx answers there may be several).
            const std::string text = trim(line);
            const auto space = text.find(' ');
            self->status_ = 0;
            self->reason_.clear();
            self->head_ = ResponseHead{};
            self->location_.reset();
            self->retry_after_.reset();
            if (space != std::string::npos) {
                const std::string rest = text.substr(space + 1);
                self->status_ = std::atoi(rest.c_str());
                const auto reason_at = rest.find(' ');
                if (reason_at != std::string::npos) self->reason_ = trim(rest.substr(reason_at + 1));
            }
            return length;
        }
        if (trim(line).empty()) {
            if (self->status_ >= 100 && self->status_ < 200) return length;  // interim answer
            self->head_complete_ = true;
            // A login asked for: libcurl answers it itself when it can.
            if (self->status_ == 407 || self->status_ == 401) return length;
            if (!self->is_success()) {
                // Redirects and errors: the body is of no use.
                if (self->location_) self->redirect_url = resolve_reference(self->url_, *self->location_);
                self->stopped_after_headers_ = true;
                return 0;
            }
            if (self->sink_.on_headers) {
                try {
                    self->head_.status = self->status_;
                    self->sink_.on_headers(self->head_);
                } catch (...) {
                    self->hook_error_ = std::current_exception();
                    return 0;
                }
            }
            return length;
        }
        if (iequals_prefix(line, "Content-Length:")) self->head_.content_length = trim(line.substr(15));
        if (iequals_prefix(line, "Content-Range:")) self->head_.content_range = trim(line.substr(14));
        if (iequals_prefix(line, "ETag:")) self->head_.etag = trim(line.substr(5));
        if (iequals_prefix(line, "Last-Modified:")) self->head_.last_modified = trim(line.substr(14));
        if (iequals_prefix(line, "Location:")) self->location_ = trim(line.substr(9));
        if (iequals_prefix(line, "Retry-After:")) self->retry_after_ = trim(line.substr(12));
        return length;
    }

    // The connection's sockets, opened and closed here so that the
    // inactivity clock can ask the system what arrived on them.
    static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        const auto socket =
            static_cast<curl_socket_t>(lumvale::open_socket(address->family, address->socktype, address->protocol));
        if (socket != CURL_SOCKET_BAD) static_cast<Transfer*>(user)->sockets_.push_back(socket);
        return socket;
    }

    static int close_socket(void* user, curl_socket_t socket) {
        auto& sockets = static_cast<Transfer*>(user)->sockets_;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
        return lumvale::close_socket(static_cast<NativeSocket>(socket));
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        self->touch();
        if (!self->is_success()) return length;
        try {
            if (self->sink_.on_data) self->sink_.on_data(data, length);
        } catch (...) {
            self->hook_error_ = std::current_exception();
            return 0;
        }
        return length;
    }

    // Inactivity clock: once the connection is up, any progress resets it;
    // a silence longer than the time-out ends the attempt. The connection
    // phase itself is bounded by CURLOPT_CONNECTTIMEOUT.
    static int xferinfo_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<Transfer*>(user);
        // libcurl calls this at least once a second, data or not.
        if (cancel_set(self->sink_.cancel)) {
            self->hook_error_ = std::make_exception_ptr(UpdateCancelled(DOWNLOAD_CANCELLED_MESSAGE));
            return 1;
        }
        const auto now = Clock::now();
        if (!self->connected_) {
            curl_off_t pretransfer = 0;
            if (self->curl_ && curl_easy_getinfo(self->curl_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
                pretransfer > 0) {
                self->connected_ = true;
            }
            self->last_activity_ = now;
            return 0;
        }
        if (dlnow != self->last_down_ || ulnow != self->last_up_) {
            self->last_down_ = dlnow;
            self->last_up_ = ulnow;
            self->last_activity_ = now;
            return 0;
        }
        if (self->sink_.on_idle && self->is_success()) {
            try {
                self->sink_.on_idle();
            } catch (...) {
                self->hook_error_ = std::current_exception();
                return 1;
            }
        }
        // Bytes that libcurl holds back (a header line still incomplete)
        // are activity too.
        std::uint64_t received = 0;
        for (const curl_socket_t socket : self->sockets_) received += socket_bytes_received(socket).value_or(0);
        if (received != self->last_socket_bytes_) {
            self->last_socket_bytes_ = received;
            self->last_activity_ = now;
            return 0;
        }
        if (now - self->last_activity_ > std::chrono::duration<double>(self->timeout_)) {
            self->timed_out_ = true;
            return 1;
        }
        return 0;
    }

    // What a failure of libcurl's `code` says to the player; with a proxy in
    // the way, a connection that never came up is the proxy's.
    TransferCause network_cause(CURLcode code) const {
        const bool via_proxy = !proxy_.empty();
        switch (code) {
            case CURLE_COULDNT_RESOLVE_PROXY: return TransferCause::ProxyUnreachable;
            case CURLE_PROXY: return TransferCause::ProxyRefused;
            case CURLE_COULDNT_RESOLVE_HOST:
                // Through an HTTP proxy the proxy resolves the server's name.
                return TransferCause::NoConnection;
            case CURLE_COULDNT_CONNECT:
                return via_proxy ? TransferCause::ProxyUnreachable : TransferCause::NoConnection;
            case CURLE_OPERATION_TIMEDOUT:
                return via_proxy && !connected_ ? TransferCause::ProxyUnreachable : TransferCause::Timeout;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS: return TransferCause::Certificate;
            default: return TransferCause::ConnectionCut;
        }
    }

    std::string url_;
    double timeout_;
    BodySink& sink_;
    CURL* curl_ = nullptr;
    std::string proxy_;  // the proxy in the way, as shown; empty: direct

    int status_ = 0;
    std::string reason_;
    ResponseHead head_;
    std::optional<std::string> location_;
    std::optional<std::string> retry_after_;
    bool stopped_after_headers_ = false;
    bool head_complete_ = false;  // the blank line after a final status has arrived
    std::exception_ptr hook_error_;

    Clock::time_point last_activity_;
    bool connected_ = false;
    bool timed_out_ = false;
    curl_off_t last_down_ = 0;
    curl_off_t last_up_ = 0;
    std::uint64_t last_socket_bytes_ = 0;
    std::vector<curl_socket_t> sockets_;
};

std::string status_message(const Response& response, const std::string& url) {
    std::string message = "Ошибка HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) message += " " + response.reason;
    return message + ": " + url;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One attempt: the GET and every redirect it leads to. Returns on a 2xx
// answer; throws HttpStatusError for any other final answer.
void run_attempt(const std::string& url, double timeout, BodySink& sink) {
    std::string current = url;
    int redirects = 0;
    std::map<std::string, int> redirects_to;
    for (;;) {
        Transfer transfer(current, timeout, sink);
        const Response response = transfer.perform();
        if (response.status >= 200 && response.status <= 299) return;
        if (is_redirect(response.status) && !transfer.redirect_url.empty()) {
            const std::string& target = transfer.redirect_url;
            if (++redirects > MAX_REDIRECTS || ++redirects_to[target] > MAX_REDIRECTS_TO_ONE_ADDRESS) {
                throw HttpStatusError(response.status,
                                      status_message(response, current) + " (слишком много перенаправлений)", {},
                                      transfer.proxy(), TransferCause::HttpStatus);
            }
            // Only to http and https: a redirect elsewhere (a local file, a
            // share) is the server's fault, never followed.
            if (!iequals_prefix(target, "https://") && !iequals_prefix(target, "http://"))
                throw TransferError(
                    TransferCause::Other,
                    status_message(response, current) + " (перенаправление на недопустимый адрес " + target + ")",
                    transfer.proxy());
            current = target;
            continue;
        }
        if (response.status == 407)
            throw HttpStatusError(407, PROXY_AUTH_FAILED_MESSAGE, {}, transfer.proxy(), TransferCause::ProxyRefused);
        if (response.status == 416 && sink.ranged && sink.on_unsatisfiable) {
            sink.on_unsatisfiable(response.head);
            return;
        }
        throw HttpStatusError(response.status, status_message(response, current), response.retry_after,
                              transfer.proxy());
    }
}

[[noreturn]] void fail_after_attempts(const std::string& url, int attempts, const RetryReason& error) {
    throw TransferError(
        error.cause, "Не удалось загрузить " + url + " после " + std::to_string(attempts) + " попыток: " + error.text,
        error.proxy);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Content-Length as a whole number; absent or empty gives 0.
std::uint64_t parse_content_length(const std::optional<std::string>& header, const std::string& url) {
    if (!header || header->empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : *header) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
            throw Error("Некорректная длина ответа (Content-Length: " + *header + "): " + url);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!all_digits(text) || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// "bytes FIRST-LAST/LENGTH" (LENGTH may be "*", then 0).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length = 0;
};

std::optional<ContentRange> parse_content_range(const std::string& header) {
    if (!iequals_prefix(header, "bytes ")) return std::nullopt;
    const std::string rest = trim(std::string_view(header).substr(6));
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
    const auto first = parse_number(std::string_view(rest).substr(0, dash));
    const auto last = parse_number(std::string_view(rest).substr(dash + 1, slash - dash - 1));
    const std::string_view length_text = std::string_view(rest).substr(slash + 1);
    const auto length = length_text == "*" ? std::optional<std::uint64_t>(0) : parse_number(length_text);
    if (!first || !last || !length || *last < *first || (*length != 0 && *last >= *length)) return std::nullopt;
    return ContentRange{*first, *last, *length};
}

// The answer's validator for If-Range: a strong ETag, else Last-Modified.
std::string validator_of(const ResponseHead& head) {
    if (head.etag && !head.etag->empty() && !iequals_prefix(*head.etag, "W/")) return *head.etag;
    if (head.last_modified && !head.last_modified->empty()) return *head.last_modified;
    return {};
}

// A part answered for `validator` names another version of the file (a
// server that ignores If-Range): neither its ETag nor its date is the
// validator, or, for a validator that is a date, its date differs. Parts
// are only joined under the same validator; a part without one is taken
// on the If-Range's word.
bool names_another_version(const ResponseHead& head, const std::string& validator) {
    const bool dated = head.last_modified && !head.last_modified->empty();
    if (head.etag && !head.etag->empty())
        return *head.etag != validator && (!dated || *head.last_modified != validator);
    const bool validator_is_date =
        !validator.empty() && validator.front() != '"' && curl_getdate(validator.c_str(), nullptr) != -1;
    return dated && validator_is_date && *head.last_modified != validator;
}

// Deletes a file (never a folder) at `path`; a missing file is no error.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored)))
        std::filesystem::remove(path, ignored);
}

// The answer to a request for the rest of the file cannot be appended; the
// next attempt asks for the whole file.
struct StartOver {
    std::string text;
};

// Waits `seconds`, ending at once with UpdateCancelled when the cancel flag
// is set.
void pause_for(double seconds, const std::atomic<bool>* cancel) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (cancel_set(cancel)) throw UpdateCancelled(DOWNLOAD_CANCELLED_MESSAGE);
        const auto now = Clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
}

double random_unit() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Digest new_digest() {
    Digest digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw Error("Не удалось вычислить SHA-256");
    return digest;
}

// What one download_file call keeps across its attempts: what the
// destination holds and the digest of exactly those bytes.
struct DownloadProgress {
    DownloadResume where;
    Digest digest;  // null when no digest is wanted

    void start_over() {
        where = DownloadResume{};
        if (digest) digest = new_digest();
    }
};

// The first `size` bytes of `path` into `digest`; false when the file holds
// fewer. Tests the cancel flag before every chunk.
bool hash_prefix(const std::filesystem::path& path, std::uint64_t size, EVP_MD_CTX* digest,
                 const std::atomic<bool>* cancel) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::vector<char> chunk(DOWNLOAD_CHUNK_SIZE);
    while (size > 0) {
        if (cancel_set(cancel)) throw UpdateCancelled(DOWNLOAD_CANCELLED_MESSAGE);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        file.read(chunk.data(), static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(file.gcount()) != want) return false;
        if (EVP_DigestUpdate(digest, chunk.data(), want) != 1) throw Error("Не удалось вычислить SHA-256");
        size -= want;
    }
    return true;
}

// The destination of one download attempt. The body is read in exact 1 MiB
// chunks: progress after each, the cancel flag tested before each read.
// Bytes go to the file as they arrive (up to the chunk's end), so the disk
// keeps pace with the socket; a chunk counts once its last byte is written.
// `state` counts only bytes that were written and hashed, so a failed
// attempt leaves it at a point the next one can continue from.
class ChunkWriter {
public:
    ChunkWriter(const std::filesystem::path& destination, const ProgressCallback& progress,
                const std::atomic<bool>* cancel, DownloadProgress& state, const DownloadHooks& hooks,
                const std::string& url)
        : destination_(destination),
          progress_(progress),
          cancel_(cancel),
          state_(state),
          hooks_(hooks),
          url_(url),
          asked_from_(state.where.offset) {}

    // The answer's head has arrived: append a matching 206, start over on a
    // 200.
    void begin(const ResponseHead& head) {
        const std::uint64_t length = parse_content_length(head.content_length, url_);
        if (head.status == 206) {
            const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
            if (asked_from_ == 0 || !range || range->first != asked_from_ ||
                (range->length != 0 && state_.where.total != 0 && range->length != state_.where.total))
                throw StartOver{"сервер прислал не ту часть файла (" + head.content_range.value_or("") + ")"};
            if (names_another_version(head, state_.where.validator))
                throw StartOver{"сервер прислал часть другой версии файла (" + head.etag.value_or("") + " " +
                                head.last_modified.value_or("") + ")"};
            if (range->length != 0) state_.where.total = range->length;
            end_ = range->last + 1;
            if (state_.where.total != 0 && end_ > state_.where.total)
                throw StartOver{"сервер прислал не ту часть файла (" + head.content_range.value_or("") + ")"};
            file_.open(destination_, std::ios::binary | std::ios::in | std::ios::out);
            if (file_) file_.seekp(static_cast<std::streamoff>(asked_from_));
            if (!file_) throw StartOver{"не удалось дописать файл " + path_to_utf8(destination_)};
        } else {
            state_.start_over();
            state_.where.total = length;
            state_.where.validator = validator_of(head);
            end_ = length;
            file_.open(destination_, std::ios::binary | std::ios::trunc | std::ios::out);
            if (!file_)
                throw NetworkFailure{"не удалось создать файл " + path_to_utf8(destination_), TransferCause::Disk, {}};
        }
        if (hooks_.on_start) hooks_.on_start(state_.where);
        check_cancel();  // before the first read
    }

    void add(const char* data, std::size_t size) {
        // A body that runs past what its head announced is not that answer.
        if (end_ != 0 && size > end_ - state_.where.offset)
            throw StartOver{"ответ сервера длиннее объявленного (" + std::to_string(end_) + " байт)"};
        while (size > 0) {
            const std::size_t take = std::min<std::size_t>(size, DOWNLOAD_CHUNK_SIZE - in_chunk_);
            write(data, take);
            in_chunk_ += take;
            data += take;
            size -= take;
            if (in_chunk_ == DOWNLOAD_CHUNK_SIZE) {
                end_chunk();
                check_cancel();  // before the next read
            }
        }
        // A slow connection takes long over a chunk: the figures move on
        // meanwhile.
        if (in_chunk_ > 0 && progress_ && Clock::now() - last_report_ >= REPORT_INTERVAL) {
            report();
            check_cancel();  // a cancel set while it was heard is not left to the chunk's end
        }
    }

    // No byte arrives: the figures are told so (the speed falls) rather than
    // standing at the last one.
    void idle() {
        if (file_.is_open() && progress_ && Clock::now() - last_report_ >= REPORT_INTERVAL) {
            report();
            check_cancel();
        }
    }

    // The body has ended.
    void finish() {
        if (!file_.is_open()) return;
        if (in_chunk_ > 0) {
            end_chunk();
            check_cancel();  // before the read that finds the end
        }
        file_.close();
        if (file_.fail())
            throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_), TransferCause::Disk, {}};
        const DownloadResume& where = state_.where;
        if (where.total != 0 && where.offset != where.total) {
            throw NetworkFailure{"соединение закрыто до конца ответа: получено " + std::to_string(where.offset) +
                                     " из " + std::to_string(where.total) + " байт",
                                 TransferCause::ConnectionCut,
                                 {}};
        }
    }

private:
    void check_cancel() const {
        if (cancel_ && cancel_->load()) throw UpdateCancelled(DOWNLOAD_CANCELLED_MESSAGE);
    }

    void write(const char* data, std::size_t size) {
        file_.write(data, static_cast<std::streamsize>(size));
        if (!file_)
            throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_), TransferCause::Disk, {}};
        if (state_.digest && EVP_DigestUpdate(state_.digest.get(), data, size) != 1)
            throw Error("Не удалось вычислить SHA-256");
        state_.where.offset += size;
    }

    void end_chunk() {
        in_chunk_ = 0;
        report();
    }

    void report() {
        file_.flush();  // the bytes are on the file before anyone hears of them
        if (!file_)
            throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_), TransferCause::Disk, {}};
        last_report_ = Clock::now();
        if (progress_) progress_(state_.where.offset, state_.where.total);
    }

    static constexpr auto REPORT_INTERVAL =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(PROGRESS_INTERVAL));

    std::filesystem::path destination_;
    const ProgressCallback& progress_;
    const std::atomic<bool>* cancel_;
    DownloadProgress& state_;
    const DownloadHooks& hooks_;
    const std::string& url_;
    std::uint64_t asked_from_;  // the offset the request asked for, 0 for the whole file
    std::uint64_t end_ = 0;     // the offset the answer's body ends at by its head, 0 when not announced
    std::ofstream file_;
    std::size_t in_chunk_ = 0;
    Clock::time_point last_report_ = Clock::now();
};

// Before an attempt that continues: the destination must still hold the
// bytes counted, and nothing after them.
void prepare_to_continue(const std::filesystem::path& destination, DownloadProgress& state) {
    if (state.where.offset == 0) return;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(destination, error);
    if (state.where.validator.empty() || error || size < state.where.offset) {
        state.start_over();
        return;
    }
    if (size > state.where.offset) {
        std::filesystem::resize_file(destination, state.where.offset, error);
        if (error) state.start_over();
    }
}

}  // namespace

TransferCause status_cause(int status) {
    if (is_transient_status(status)) return TransferCause::ServerBusy;
    if (status == 404 || status == 410) return TransferCause::NotFound;
    return TransferCause::HttpStatus;
}

bool is_transient_status(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

double retry_pause(const std::string& retry_after, int retry, double jitter, long long now) {
    const std::string text = trim(retry_after);
    if (all_digits(text)) {
        const auto seconds = parse_number(text);
        return seconds ? std::min<double>(static_cast<double>(*seconds), RETRY_AFTER_LIMIT) : RETRY_AFTER_LIMIT;
    }
    if (!text.empty()) {
        const time_t when = curl_getdate(text.c_str(), nullptr);
        if (when != -1) return std::clamp(static_cast<double>(when - now), 0.0, RETRY_AFTER_LIMIT);
    }
    const double base = std::ldexp(1.0, std::clamp(retry - 1, 0, 5));
    return base * (1.0 + 0.25 * std::clamp(jitter, 0.0, 1.0));
}

std::string request_bytes(const std::string& url, double timeout, const std::atomic<bool>* cancel, Patience patience,
                          Deadline deadline) {
    const bool brief = patience == Patience::Brief;
    RetryReason last_error;
    for (int attempt = 1;; ++attempt) {
        std::string body;
        const std::string too_large =
            "Ответ сервера на запрос " + url + " больше " + size_text(REQUEST_BODY_LIMIT) + "; загрузка прервана";
        BodySink sink;
        sink.cancel = cancel;
        sink.deadline = deadline;
        sink.on_headers = [&](const ResponseHead& head) {
            if (parse_content_length(head.content_length, url) > REQUEST_BODY_LIMIT) throw Error(too_large);
        };
        sink.on_data = [&](const char* data, std::size_t size) {
            if (size > REQUEST_BODY_LIMIT - body.size()) throw Error(too_large);
            body.append(data, size);
        };
        try {
            run_attempt(url, timeout, sink);
            return body;
        } catch (const HttpStatusError& error) {
            if (!is_transient_status(error.status())) throw;
            last_error = {error.cause(), error.what(), error.proxy()};
            if (attempt >= (brief ? NETWORK_ATTEMPTS : DOWNLOAD_ATTEMPTS))
                fail_after_attempts(url, attempt, last_error);
            double pause = retry_pause(error.retry_after(), attempt, random_unit(), unix_now());
            if (brief) pause = std::min(pause, BRIEF_PAUSE_LIMIT);
            if (const auto left = milliseconds_left(deadline); left && pause * 1000 >= static_cast<double>(*left))
                fail_after_attempts(url, attempt, last_error);
            pause_for(pause, cancel);
        } catch (const NetworkFailure& failure) {
            last_error = {failure.cause, failure.text, failure.proxy};
            if (attempt >= NETWORK_ATTEMPTS || deadline_passed(deadline)) fail_after_attempts(url, attempt, last_error);
        }
    }
}

void request_range(const std::string& url, std::uint64_t first, std::uint64_t end, std::uint64_t file_size,
                   const std::function<void(std::uint64_t at, const char* data, std::size_t size)>& on_data,
                   double timeout, const std::atomic<bool>* cancel) {
    if (first >= end || end > file_size) throw RangeRefused("Недопустимый диапазон файла " + url);
    const std::uint64_t wanted = end - first;
    const std::string refused = "Сервер не отдал часть файла " + url;
    RetryReason last_error;
    for (int attempt = 1;; ++attempt) {
        std::uint64_t received = 0;
        BodySink sink;
        sink.cancel = cancel;
        sink.ranged = true;
        sink.request_headers = {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(end - 1)};
        sink.on_unsatisfiable = [&](const ResponseHead&) { throw RangeRefused(refused + " (416)"); };
        sink.on_headers = [&](const ResponseHead& head) {
            if (head.status != 206 || !head.content_range) throw RangeRefused(refused);
            const auto range = parse_content_range(*head.content_range);
            if (!range || range->first != first || range->last != end - 1 || range->length != file_size)
                throw RangeRefused(refused + " (Content-Range: " + *head.content_range + ")");
            if (head.content_length && parse_content_length(head.content_length, url) != wanted)
                throw RangeRefused(refused + " (Content-Length)");
        };
        sink.on_data = [&](const char* data, std::size_t size) {
            if (size > wanted - received) throw RangeRefused(refused + " (лишние байты)");
            on_data(received, data, size);
            received += size;
        };
        try {
            run_attempt(url, timeout, sink);
            if (received != wanted) throw NetworkFailure{"ответ оборван", TransferCause::ConnectionCut, {}};
            return;
        } catch (const HttpStatusError& error) {
            if (!is_transient_status(error.status()) || attempt >= NETWORK_ATTEMPTS) throw;
            last_error = {error.cause(), error.what(), error.proxy()};
            pause_for(std::min(retry_pause(error.retry_after(), attempt, random_unit(), unix_now()), BRIEF_PAUSE_LIMIT),
                      cancel);
        } catch (const NetworkFailure& failure) {
            last_error = {failure.cause, failure.text, failure.proxy};
            if (attempt >= NETWORK_ATTEMPTS) fail_after_attempts(url, attempt, last_error);
        }
    }
}

void download_file(const std::string& url, const std::filesystem::path& destination, const ProgressCallback& progress,
                   double timeout, const std::atomic<bool>* cancel, std::string* sha256, const DownloadHooks& hooks) {
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());

    DownloadProgress state;
    if (sha256) state.digest = new_digest();
    auto publish = [&] {
        if (hooks.resume) *hooks.resume = state.where;
    };
    // A destination kept from an earlier call: its bytes enter the digest
    // once more, and the first request asks for the rest.
    if (hooks.resume && hooks.resume->offset > 0 && !hooks.resume->validator.empty()) {
        state.where = *hooks.resume;
        if (state.digest && !hash_prefix(destination, state.where.offset, state.digest.get(), cancel))
            state.start_over();
    }

    RetryReason last_error;
    // The budget counts attempts in a row that brought no byte beyond the
    // furthest one reached: a download that keeps moving keeps going, and
    // one that starts over for ever does not.
    int series = 0;  // attempts since the last one that moved the download on
    std::uint64_t furthest = state.where.offset;
    try {
        for (int attempt = 1;; ++attempt) {
            prepare_to_continue(destination, state);
            const std::uint64_t reached = state.where.offset;
            double pause = 0;
            bool moved = false;
            auto count_attempt = [&] {
                moved = state.where.offset > furthest;
                if (moved) furthest = state.where.offset;
                series = moved ? 1 : series + 1;
            };
            try {
                ChunkWriter writer(destination, progress, cancel, state, hooks, url);
                BodySink sink;
                sink.cancel = cancel;
                if (reached > 0) {
                    sink.request_headers = {"Range: bytes=" + std::to_string(reached) + "-",
                                            "If-Range: " + state.where.validator};
                    sink.ranged = true;
                    // Nothing after the bytes held: when the server says the
                    // file ends right there, it is complete (a Content-Length
                    // that overstated it); the caller's check judges it.
                    sink.on_unsatisfiable = [&](const ResponseHead& head) {
                        const std::string range = head.content_range.value_or("");
                        const auto length =
                            iequals_prefix(range, "bytes */") ? parse_number(trim(range.substr(8))) : std::nullopt;
                        if ((!range.empty() && length != reached) || names_another_version(head, state.where.validator))
                            throw StartOver{"сервер не отдал остаток файла (" + range + ")"};
                        state.where.total = reached;
                    };
                }
                sink.on_headers = [&](const ResponseHead& head) { writer.begin(head); };
                sink.on_data = [&](const char* data, std::size_t size) { writer.add(data, size); };
                sink.on_idle = [&] { writer.idle(); };
                run_attempt(url, timeout, sink);
                writer.finish();
                if (sha256) {
                    unsigned char digest[EVP_MAX_MD_SIZE];
                    unsigned int length = 0;
                    if (EVP_DigestFinal_ex(state.digest.get(), digest, &length) != 1)
                        throw Error("Не удалось вычислить SHA-256");
                    *sha256 = std::string(reinterpret_cast<const char*>(digest), length);
                }
                publish();
                return;
            } catch (const HttpStatusError& error) {
                if (!is_transient_status(error.status())) {
                    remove_quietly(destination);
                    state.start_over();
                    throw;
                }
                last_error = {error.cause(), error.what(), error.proxy()};
                pause = retry_pause(error.retry_after(), attempt, random_unit(), unix_now());
                count_attempt();
            } catch (const StartOver& restart) {
                state.start_over();
                last_error = {TransferCause::Other, restart.text, {}};
                count_attempt();
            } catch (const NetworkFailure& failure) {
                last_error = {failure.cause, failure.text, failure.proxy};
                count_attempt();
                // A connection that delivered something is asked again at
                // once; so is one that did not, the first time, and then
                // after a growing pause (0.5 s, 1 s), so that a network
                // coming back has a moment to.
                if (!moved && series > 1) pause = retry_pause({}, series - 1, random_unit(), unix_now()) / 2;
            }
            if (series >= DOWNLOAD_ATTEMPTS) {
                if (!hooks.resume || state.where.validator.empty()) {
                    remove_quietly(destination);
                    state.start_over();
                }
                publish();
                fail_after_attempts(url, attempt, last_error);
            }
            if (hooks.on_retry) hooks.on_retry(series + 1, DOWNLOAD_ATTEMPTS, pause, last_error);
            pause_for(pause, cancel);
        }
    } catch (...) {
        publish();
        throw;
    }
}

}  // namespace lumvale
