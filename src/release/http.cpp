#include "release/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/proxy.h"

#if defined(_WIN32)
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received, newer than the C library's copy
#elif defined(__APPLE__)
#include <netinet/tcp.h>
#endif
#endif

namespace lumvale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;
constexpr int MAX_REDIRECTS_TO_ONE_ADDRESS = 4;

#if defined(_WIN32)
#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif
// TCP_INFO_v0 (Windows 10 1703 and later), which older SDK targets leave out.
struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};
#endif

// Bytes the system has received on a TCP socket so far, whatever they carry
// (TLS records, parts of a header line); nullopt where the system does not
// tell.
std::optional<std::uint64_t> socket_bytes_received(curl_socket_t socket) {
#if defined(_WIN32)
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return std::nullopt;
    return info.bytes_in;
#elif defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_received;
#elif defined(__APPLE__) && defined(TCP_CONNECTION_INFO)
    tcp_connection_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &length) != 0) return std::nullopt;
    return info.tcpi_rxbytes;
#else
    (void)socket;
    return std::nullopt;
#endif
}

// A failure of the connection or of local I/O: retried once. Never leaves
// this file.
struct NetworkFailure {
    std::string text;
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
    return system_proxy(https ? "https" : "http");
}

// What one GET (no redirects followed) does with the response. Both hooks run
// only for a 2xx answer and may throw; the exception stops the transfer and
// is rethrown once libcurl has returned.
struct BodySink {
    std::function<void(const std::optional<std::string>& content_length)> on_headers;
    std::function<void(const char* data, std::size_t size)> on_data;
    bool short_body_is_end = false;  // a body cut short by the server ends normally
    const std::atomic<bool>* cancel = nullptr;  // also watched while no data arrives
};

// The cancel flag of the innermost TransferCancelScope of this thread.
thread_local const std::atomic<bool>* scoped_cancel = nullptr;

bool cancel_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

struct Response {
    int status = 0;
    std::string reason;
    std::string redirect_url;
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
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

        char error_buffer[CURL_ERROR_SIZE] = {0};
        const long timeout_ms = std::max(1L, static_cast<long>(timeout_ * 1000));
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are counted here
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, USER_AGENT);
        curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "identity");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger reads
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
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
        if (proxy) {
            curl_easy_setopt(curl_, CURLOPT_PROXY, proxy->proxy.c_str());
            curl_easy_setopt(curl_, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
        }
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
        curl_ = nullptr;

        if (hook_error_) std::rethrow_exception(hook_error_);
        if (timed_out_) {
            throw NetworkFailure{"Operation timed out: no data for " + seconds_text() + " s"};
        }
        const std::string text = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
        // The connection ended before the head of the answer did: libcurl
        // may call that a complete (empty) or a short answer.
        if (!head_complete_ && (code == CURLE_OK || code == CURLE_PARTIAL_FILE))
            throw NetworkFailure{code == CURLE_OK ? "Connection closed inside the response headers" : text};
        switch (code) {
            case CURLE_OK:
                break;
            case CURLE_WRITE_ERROR:
                if (!stopped_after_headers_) throw Error("Ошибка запроса " + url_ + ": " + text);
                break;
            case CURLE_PARTIAL_FILE:
                if (!sink_.short_body_is_end || !is_success())
                    throw Error("Сервер прервал ответ на запрос " + url_ + ": " + text);
                break;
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
            case CURLE_AGAIN:
                throw NetworkFailure{text};
            default:
                throw Error("Ошибка запроса " + url_ + ": " + text);
        }

        Response response;
        response.status = status_;
        response.reason = reason_;
        return response;
    }

    // The Location of a non-2xx answer, resolved against the request's URL.
    std::string redirect_url;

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
            self->content_length_.reset();
            self->location_.reset();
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
            if (!self->is_success()) {
                // Redirects and errors: the body is of no use.
                if (self->location_) self->redirect_url = resolve_reference(self->url_, *self->location_);
                self->stopped_after_headers_ = true;
                return 0;
            }
            if (self->sink_.on_headers) {
                try {
                    self->sink_.on_headers(self->content_length_);
                } catch (...) {
                    self->hook_error_ = std::current_exception();
                    return 0;
                }
            }
            return length;
        }
        if (iequals_prefix(line, "Content-Length:")) self->content_length_ = trim(line.substr(15));
        if (iequals_prefix(line, "Location:")) self->location_ = trim(line.substr(9));
        return length;
    }

    // The connection's sockets, opened and closed here so that the
    // inactivity clock can ask the system what arrived on them.
    static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        int type = address->socktype;
#if defined(SOCK_CLOEXEC)
        type |= SOCK_CLOEXEC;
#endif
        const curl_socket_t socket = ::socket(address->family, type, address->protocol);
        if (socket != CURL_SOCKET_BAD) static_cast<Transfer*>(user)->sockets_.push_back(socket);
        return socket;
    }

    static int close_socket(void* user, curl_socket_t socket) {
        auto& sockets = static_cast<Transfer*>(user)->sockets_;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
#if defined(_WIN32)
        return ::closesocket(socket);
#else
        return ::close(socket);
#endif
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
        if (cancel_set(self->sink_.cancel) || cancel_set(scoped_cancel)) {
            self->hook_error_ = std::make_exception_ptr(Error(DOWNLOAD_CANCELLED_MESSAGE));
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

    std::string url_;
    double timeout_;
    BodySink& sink_;
    CURL* curl_ = nullptr;

    int status_ = 0;
    std::string reason_;
    std::optional<std::string> content_length_;
    std::optional<std::string> location_;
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
                                      status_message(response, current) + " (слишком много перенаправлений)");
            }
            current = target;
            continue;
        }
        throw HttpStatusError(response.status, status_message(response, current));
    }
}

[[noreturn]] void fail_after_attempts(const std::string& url, const std::string& error) {
    throw Error("Не удалось загрузить " + url + " после " + std::to_string(NETWORK_ATTEMPTS) + " попыток: " + error);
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

// Deletes a file (never a folder) at `path`; a missing file is no error.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) std::filesystem::remove(path, ignored);
}

// The destination of one download attempt. The body is read in exact 1 MiB
// chunks: progress after each, the cancel flag tested before each read.
// Bytes go to the file as they arrive (up to the chunk's end), so the disk
// keeps pace with the socket; a chunk counts once its last byte is written.
class ChunkWriter {
public:
    ChunkWriter(const std::filesystem::path& destination, const ProgressCallback& progress,
                const std::atomic<bool>* cancel, bool digest)
        : destination_(destination), progress_(progress), cancel_(cancel) {
        if (!digest) return;
        digest_.reset(EVP_MD_CTX_new());
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            throw Error("Не удалось вычислить SHA-256");
    }

    // The raw SHA-256 of every byte written, once the body has ended.
    std::string sha256() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!digest_ || EVP_DigestFinal_ex(digest_.get(), digest, &length) != 1)
            throw Error("Не удалось вычислить SHA-256");
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

    void open(std::uint64_t total) {
        total_ = total;
        file_.open(destination_, std::ios::binary | std::ios::trunc | std::ios::out);
        if (!file_) throw NetworkFailure{"не удалось создать файл " + path_to_utf8(destination_)};
        check_cancel();  // before the first read
    }

    void add(const char* data, std::size_t size) {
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
    }

    // The body has ended.
    void finish() {
        if (!file_.is_open()) return;
        if (in_chunk_ > 0) {
            end_chunk();
            check_cancel();  // before the read that finds the end
        }
        file_.close();
        if (file_.fail()) throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_)};
    }

private:
    void check_cancel() const {
        if (cancel_ && cancel_->load()) throw Error(DOWNLOAD_CANCELLED_MESSAGE);
    }

    void write(const char* data, std::size_t size) {
        file_.write(data, static_cast<std::streamsize>(size));
        if (!file_) throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_)};
        if (digest_ && EVP_DigestUpdate(digest_.get(), data, size) != 1) throw Error("Не удалось вычислить SHA-256");
    }

    struct DigestFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    void end_chunk() {
        file_.flush();  // the chunk is on the file before anyone hears of it
        if (!file_) throw NetworkFailure{"не удалось записать файл " + path_to_utf8(destination_)};
        downloaded_ += in_chunk_;
        in_chunk_ = 0;
        if (progress_) progress_(downloaded_, total_);
    }

    std::filesystem::path destination_;
    const ProgressCallback& progress_;
    const std::atomic<bool>* cancel_;
    std::ofstream file_;
    std::size_t in_chunk_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t downloaded_ = 0;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
};

}  // namespace

TransferCancelScope::TransferCancelScope(const std::atomic<bool>* cancel) : previous_(scoped_cancel) {
    scoped_cancel = cancel;
}

TransferCancelScope::~TransferCancelScope() { scoped_cancel = previous_; }

std::string request_bytes(const std::string& url, double timeout) {
    std::string last_error;
    for (int attempt = 1; attempt <= NETWORK_ATTEMPTS; ++attempt) {
        std::string body;
        const std::string too_large =
            "Ответ сервера на запрос " + url + " больше " + size_text(REQUEST_BODY_LIMIT) + "; загрузка прервана";
        BodySink sink;
        sink.on_headers = [&](const std::optional<std::string>& content_length) {
            if (parse_content_length(content_length, url) > REQUEST_BODY_LIMIT) throw Error(too_large);
        };
        sink.on_data = [&](const char* data, std::size_t size) {
            if (size > REQUEST_BODY_LIMIT - body.size()) throw Error(too_large);
            body.append(data, size);
        };
        try {
            run_attempt(url, timeout, sink);
            return body;
        } catch (const NetworkFailure& failure) {
            last_error = failure.text;
        }
    }
    fail_after_attempts(url, last_error);
}

void download_file(const std::string& url, const std::filesystem::path& destination, const ProgressCallback& progress,
                   double timeout, const std::atomic<bool>* cancel, std::string* sha256) {
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());

    std::string last_error;
    for (int attempt = 1; attempt <= NETWORK_ATTEMPTS; ++attempt) {
        try {
            ChunkWriter writer(destination, progress, cancel, sha256 != nullptr);
            BodySink sink;
            sink.short_body_is_end = true;
            sink.cancel = cancel;
            sink.on_headers = [&](const std::optional<std::string>& content_length) {
                writer.open(parse_content_length(content_length, url));
            };
            sink.on_data = [&](const char* data, std::size_t size) { writer.add(data, size); };
            run_attempt(url, timeout, sink);
            writer.finish();
            if (sha256) *sha256 = writer.sha256();
            return;
        } catch (const HttpStatusError&) {
            remove_quietly(destination);
            throw;
        } catch (const NetworkFailure& failure) {
            remove_quietly(destination);
            last_error = failure.text;
        }
    }
    fail_after_attempts(url, last_error);
}

}  // namespace lumvale
