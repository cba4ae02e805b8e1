/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS, whose answers can be
 * delayed, cut, stalled or reset at chosen bytes. One thread accepts connections and starts a
 * worker for each; the worker reads a request head, records it, gets a response from answer and
 * sends it, then repeats while the connection is kept. mutex_ guards what the threads share:
 * routes, handler, recorded requests, open descriptors, workers and the stopping flag. stop ends
 * the waits, joins the acceptor before the workers and closes the listening socket last.
 */
#include "support/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/platform.h"
#include "support/socket_compat.h"

namespace lumvale::test {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast to unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Used when a response brings no reason of its own. A status that is not listed still gets a word,
// so the status line stays well formed.
std::string standard_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 206: return "Partial Content";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each %XX into one byte: "%2e" gives 2 * 16 + 14 = 46, a dot. A '+' stays a '+', and a
// broken escape makes the whole text nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Two digits must follow the '%': for "%4" the test is 0 + 2 >= 2, so it is refused
            // before anything past the end is read.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Header names are compared without regard to case, and the first of several equal names wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return std::nullopt;
}

HttpResponse text_response(std::string body, int status) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HttpResponse redirect_response(int status, std::string location) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

// One accepted connection, plain or TLS.
struct HttpServer::Connection {
    // The destructor does not close this; serve does so through close_fd, which also takes it off
    // the server's list.
    int fd = -1;
    SSL* ssl = nullptr;
    // Shared by the workers of all connections, which is why it is atomic.
    std::atomic<std::uint64_t>* sent = nullptr;

    ~Connection() {
        if (ssl) SSL_free(ssl);
    }

    // The end of the stream and an error both come back as -1, so callers need one check. The cap
    // of 1 << 30 keeps the size within the int that SSL_read takes.
    long read_some(char* buffer, std::size_t size) {
        if (ssl) {
            const int n = SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            return n > 0 ? n : -1;
        }
        const ssize_t n = ::recv(fd, buffer, size, 0);
        return n > 0 ? n : -1;
    }

    bool write_all(const char* data, std::size_t size) {
        // One call may take just part of the data, so the loop moves on by what was taken until
        // nothing is left.
        while (size > 0) {
            long n;
            if (ssl) {
                n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            } else {
                n = ::send(fd, data, size, sockets::send_flags);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            // Counts heads and chunk framing as well as bodies; over TLS it is the size before
            // encryption.
            if (sent) *sent += static_cast<std::uint64_t>(n);
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write_all(std::string_view text) { return write_all(text.data(), text.size()); }

    void reset() {
        // A reset throws away what the peer has not read yet: give it time
        // to take the bytes sent so far.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Lingering for zero seconds makes the later close send a reset instead of an orderly end.
        // The reset therefore happens in close_fd, and finish must not be called in between.
        linger option{1, 0};
        sockets::set_option(fd, SOL_SOCKET, SO_LINGER, option);
    }

    void finish() {
        if (ssl) SSL_shutdown(ssl);
        ::shutdown(fd, sockets::shut_write);
        // Let the client read everything before the socket goes away.
        char sink[256];
        pollfd p = sockets::readable(fd);
        // Closing a socket with unread input can make the system send a reset, which could cost
        // the client the end of the answer. So input is drained until the peer closes, for at most
        // 20 rounds of 50 ms, about a second of waiting.
        for (int i = 0; i < 20 && sockets::poll(&p, 1, 50) > 0; ++i) {
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
    }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
    sockets::start();
    if (options_.tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, path_to_utf8(options_.cert).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, path_to_utf8(options_.key).c_str(), SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run for an object whose constructor throws, so the context
            // is released here.
            if (context) SSL_CTX_free(context);
            throw std::runtime_error("test server: cannot load the TLS certificate");
        }
        tls_context_ = context;
    }
    listen_fd_ = sockets::open_tcp();
    if (listen_fd_ < 0) throw std::runtime_error("test server: socket");
    int yes = 1;
    sockets::set_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR, yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free port; getsockname below reads back the real one for
    // port_ and url.
    address.sin_port = htons(options_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        sockets::close(listen_fd_);
        throw std::runtime_error("test server: bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because accept_loop uses the listening socket from its first round.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    // The workers must be gone before the TLS context is freed, since they create their SSL
    // objects from it.
    stop();
    if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string HttpServer::url(std::string_view path) const {
    // The path is joined on as it is, so it has to bring its own leading slash.
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::serve_directory(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
}

void HttpServer::on(const std::string& path, HttpResponse response) {
    on(path, std::vector<HttpResponse>{std::move(response)});
}

void HttpServer::on(const std::string& path, std::vector<HttpResponse> sequence) {
    std::lock_guard lock(mutex_);
    // Setting a path again replaces its whole sequence and starts at the first answer.
    routes_[path] = Route{std::move(sequence), 0};
}

void HttpServer::clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the path without its query, so requests that differ just in the query count together.
std::size_t HttpServer::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

void HttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call harmless, such as the one from the destructor after a test has
        // stopped the server itself.
        if (stopping_ && !acceptor_.joinable() && workers_.empty()) return;
        stopping_ = true;
        // Shutting down wakes workers blocked in a read or write. The descriptors are not closed
        // here, because each worker still uses its own and closes it in close_fd.
        for (int fd : open_fds_) ::shutdown(fd, sockets::shut_both);
    }
    stop_signal_.notify_all();
    // The acceptor goes first: once it has ended, no new worker can be added to the list taken
    // below.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // Joined without holding mutex_, which the workers need in close_fd to finish.
    for (auto& worker : workers) worker.join();
    if (listen_fd_ >= 0) {
        sockets::close(listen_fd_);
        listen_fd_ = -1;
    }
}

// Sleeps for duration and answers true, or answers false as soon as the server stops. A duration
// of zero means no time limit: it waits until stop is called.
bool HttpServer::wait_or_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    if (duration.count() == 0) {
        stop_signal_.wait(lock, [this] { return stopping_; });
    } else {
        stop_signal_.wait_for(lock, duration, [this] { return stopping_; });
    }
    return !stopping_;
}

void HttpServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd p = sockets::readable(listen_fd_);
        // The 50 ms bound lets the loop look at stopping_ again even when nobody connects.
        if (sockets::poll(&p, 1, 50) <= 0) continue;
        const int fd = sockets::accept_connection(listen_fd_);
        if (fd < 0) continue;
        int yes = 1;
        // Sends small writes at once instead of gathering them, so that dripped bytes leave one by
        // one.
        sockets::set_option(fd, IPPROTO_TCP, TCP_NODELAY, yes);
        std::lock_guard lock(mutex_);
        // Checked under the same lock that adds the descriptor: either stop finds it in open_fds_
        // and shuts it down, or this line sees the stop and closes it.
        if (stopping_) {
            sockets::close(fd);
            return;
        }
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Asks the handler first, then the routes, then the folder, and falls back to 404. A handler that
// gives no response passes the request on.
HttpResponse HttpServer::answer(const HttpRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock: a slow handler does not hold up other
        // connections, and it may call server methods that take mutex_. Several workers can be in
        // it at the same time.
        handler = handler_;
    }
    if (handler) {
        if (auto response = handler(request)) return *response;
    }
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(mutex_);
        auto route = routes_.find(request.path);
        if (route != routes_.end() && !route->second.sequence.empty()) {
            auto& r = route->second;
            // The last answer repeats: with three in the sequence, requests get the indexes 0, 1,
            // 2, 2 and so on.
            const std::size_t index = std::min(r.served, r.sequence.size() - 1);
            ++r.served;
            return r.sequence[index];
        }
        root = root_;
    }
    if (root && request.method == "GET") {
        if (auto response = file_response(*root, request.path)) return *response;
    }
    return text_response("not found\n", 404);
}

std::optional<HttpResponse> HttpServer::file_response(const std::filesystem::path& root, const std::string& path) {
    auto decoded = percent_decode(path);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    // Normalized before the check, so that "a/../b" becomes "b" while "a/../../b" becomes "../b"
    // and is refused below.
    const std::filesystem::path relative = std::filesystem::path(decoded->substr(1)).lexically_normal();
    // A request for "/" leaves an empty path and one for "//x" an absolute path; both are refused.
    // The empty test must come first, as an empty path has no first element to read.
    const bool inside = !relative.empty() && relative.is_relative() && *relative.begin() != "..";
    std::error_code error;
    const auto file = root / relative;
    if (!inside || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    HttpResponse response;
    response.file = file;
    // As a CDN: a validator that changes with the file, and ranges.
    const auto size = std::filesystem::file_size(file, error);
    const auto stamp = std::filesystem::last_write_time(file, error).time_since_epoch().count();
    // The quotes are part of the value. If-Range is compared with it as a whole, so a client has
    // to send them back too.
    response.etag = "\"" + std::to_string(size) + "-" + std::to_string(stamp) + "\"";
    response.ranges = true;
    return response;
}

void HttpServer::serve(int fd) {
    Connection connection;
    connection.fd = fd;
    connection.sent = &bytes_sent_;
    // Taking the descriptor off the list and closing it happen under one lock, so stop cannot shut
    // down a number that has already been given to another socket.
    auto close_fd = [&] {
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
        sockets::close(fd);
    };

    if (tls_context_) {
        connection.ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
        SSL_set_fd(connection.ssl, fd);
        if (SSL_accept(connection.ssl) != 1) {
            ERR_clear_error();
            close_fd();
            return;
        }
    }

    int number = 0;
    {
        std::lock_guard lock(mutex_);
        // Counted after the handshake, so a failed TLS connection takes no number. All requests on
        // this connection carry the same one, which lets a test see whether connections are
        // reused.
        number = ++connections_;
    }
    // Requests as long as the answers keep the connection.
    std::string received;
    for (;;) {
        // The request head; any body is ignored.
        char buffer[4096];
        // Stops at the blank line that ends a head, at the end of the stream, or once 65536 bytes
        // have come in. Without a complete head the connection is closed unanswered.
        while (received.find("\r\n\r\n") == std::string::npos && received.size() < 65536) {
            const long n = connection.read_some(buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) {
            close_fd();
            return;
        }
        const std::string head = received.substr(0, end + 4);
        // Bytes read past this head stay in received, where the next round looks first before it
        // reads from the socket.
        received.erase(0, end + 4);

        HttpRequest request;
        request.connection = number;
        std::size_t line_start = 0;
        bool first = true;
        while (line_start < end) {
            std::size_t line_end = head.find("\r\n", line_start);
            const std::string line = head.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto a = line.find(' ');
                const auto b = line.find(' ', a + 1);
                request.method = line.substr(0, a);
                // For "GET /a?x HTTP/1.1" the spaces are at 3 and 8, so the target is the 8 - 3 -
                // 1 = 4 characters "/a?x".
                request.target = a == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        std::string path = request.target;
        // A client talking to a proxy sends a whole URL as the target. Its scheme and host are cut
        // off here, so routes match the same path either way; a URL with no path counts as "/".
        if (auto scheme = path.find("://"); scheme != std::string::npos) {
            const auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        path = path.substr(0, path.find('?'));
        request.path = path;
        {
            std::lock_guard lock(mutex_);
            // Recorded before it is answered, so a test sees the request even when the answer is
            // delayed or broken off.
            requests_.push_back(request);
        }

        HttpResponse response = answer(request);
        if (response.header_delay.count() > 0 && !wait_or_stop(response.header_delay)) {
            close_fd();
            return;
        }

        std::ifstream file;
        std::uint64_t body_size = response.body.size();
        if (!response.file.empty()) {
            file.open(response.file, std::ios::binary);
            body_size = std::filesystem::file_size(response.file);
        }
        if (response.etag) response.headers.emplace_back("ETag", *response.etag);
        if (response.last_modified) response.headers.emplace_back("Last-Modified", *response.last_modified);

        // A request for the body from byte `start` on.
        std::uint64_t start = 0;
        const auto range = request.header("Range");
        const auto if_range = request.header("If-Range");
        // Without If-Range the range is honoured. With a validator that no longer matches, the
        // whole body is sent, so the client does not join parts of two different versions.
        const bool validator_matches = !if_range || (response.etag && *if_range == *response.etag) ||
                                       (response.last_modified && *if_range == *response.last_modified);
        if (response.ranges && response.status / 100 == 2 && range && range->rfind("bytes=", 0) == 0 &&
            range->find('-') != std::string::npos && range->find(',') == std::string::npos && validator_matches) {
            const std::uint64_t from = std::strtoull(range->c_str() + 6, nullptr, 10);
            // "bytes=N-" to the end, or "bytes=N-M" through byte M.
            const std::string last = range->substr(range->find('-') + 1);
            // to is the first byte not sent. For a 10-byte body, "bytes=2-5" gives from = 2 and to
            // = 6, and the header says "bytes 2-5/10". A last byte beyond the end is cut to the
            // body size.
            std::uint64_t to = body_size;
            if (!last.empty()) to = std::min<std::uint64_t>(body_size, std::strtoull(last.c_str(), nullptr, 10) + 1);
            const std::string total = std::to_string(body_size);
            if (from >= body_size || from >= to) {
                response.status = 416;
                response.headers.emplace_back("Content-Range", "bytes */" + total);
                response.body.clear();
                response.file.clear();
                body_size = 0;
            } else {
                response.status = 206;
                response.headers.emplace_back(
                    "Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + total);
                // A file is moved to the start by seekg, while a body in memory keeps its front
                // and is read at start + sent below.
                start = from;
                if (file.is_open()) file.seekg(static_cast<std::streamoff>(from));
                if (!file.is_open()) response.body = response.body.substr(0, static_cast<std::size_t>(to));
                body_size = to;
            }
        }
        // From here on body_size is the number of bytes to send: 6 - 2 = 4 in the example above.
        body_size -= start;

        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          (response.reason.empty() ? standard_reason(response.status) : response.reason) + "\r\n";
        // A given content_length is sent as it is, even if it differs from the real size, so a
        // test can announce a wrong length. It also turns chunked framing off below.
        if (response.content_length) {
            out += "Content-Length: " + *response.content_length + "\r\n";
        } else if (response.length == HttpResponse::Length::Exact) {
            out += "Content-Length: " + std::to_string(body_size) + "\r\n";
        } else if (response.length == HttpResponse::Length::Chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
        for (const auto& [key, value] : response.headers) out += key + ": " + value + "\r\n";
        out += response.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

        std::string_view response_head = out;
        if (response.cut_head_after)
            response_head = response_head.substr(0, std::min(*response.cut_head_after, response_head.size()));
        bool ok = true;
        if (response.header_drip.count() > 0) {
            // Waits before each byte, the first included, and gives up when the server stops or a
            // write fails.
            for (std::size_t i = 0; ok && i < response_head.size(); ++i)
                ok = wait_or_stop(response.header_drip) && connection.write_all(response_head.data() + i, 1);
        } else {
            ok = connection.write_all(response_head);
        }
        // The head was cut on purpose: the connection ends in an orderly way and no body follows.
        if (response.cut_head_after) {
            if (ok) connection.finish();
            close_fd();
            return;
        }
        const bool chunked = response.length == HttpResponse::Length::Chunked && !response.content_length;
        std::uint64_t sent = 0;
        // At least one byte, so that a write_size of 0 still lets the loop advance.
        std::vector<char> piece(std::max<std::size_t>(1, response.write_size));
        bool broken_off = false;

        while (ok && sent < body_size) {
            std::uint64_t want = std::min<std::uint64_t>(piece.size(), body_size - sent);
            if (response.drip.count() > 0) want = 1;
            // Stop exactly at the next fault point.
            for (const auto& limit : {response.reset_after, response.close_after, response.stall_after}) {
                // Shortens the piece to end on the limit: with 4096 bytes sent, pieces of 4096 and
                // close_after at 5000, want becomes 904, and the next round finds the limit
                // reached.
                if (limit && *limit > sent) want = std::min<std::uint64_t>(want, *limit - sent);
            }
            if (response.reset_after && sent >= *response.reset_after) {
                connection.reset();
                broken_off = true;
                break;
            }
            if (response.close_after && sent >= *response.close_after) {
                broken_off = true;
                break;
            }
            // Equality makes the stall happen once: when the wait is over, sending moves past this
            // point.
            if (response.stall_after && sent == *response.stall_after) {
                if (!wait_or_stop(response.stall_for)) {
                    broken_off = true;
                    break;
                }
            }
            if (response.drip.count() > 0 && !wait_or_stop(response.drip)) {
                broken_off = true;
                break;
            }
            if (!response.file.empty()) {
                file.read(piece.data(), static_cast<std::streamsize>(want));
                if (file.gcount() != static_cast<std::streamsize>(want)) break;
            } else {
                std::memcpy(piece.data(), response.body.data() + start + sent, want);
            }
            if (chunked) {
                char size_line[32];
                // The chunk size is written in hex, so 26 bytes are announced as "1a". The framing
                // is not added to sent, which keeps the fault points in terms of body bytes.
                std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(want));
                ok = connection.write_all(size_line) && connection.write_all(piece.data(), want) &&
                     connection.write_all("\r\n");
            } else {
                ok = connection.write_all(piece.data(), want);
            }
            sent += want;
        }
        if (ok && !broken_off) {
            // A limit equal to the body size is not seen inside the loop, which ends first. It is
            // handled here, before the closing chunk or an orderly end could be sent.
            if (response.reset_after && sent >= *response.reset_after) {
                connection.reset();
                broken_off = true;
            } else if (response.close_after && sent >= *response.close_after) {
                broken_off = true;
            }
        }
        if (ok && !broken_off) {
            // The zero-size chunk tells the client that the body is complete, so an answer broken
            // off earlier goes without it.
            if (chunked) ok = connection.write_all("0\r\n\r\n");
            if (ok && response.keep_alive) continue;
            if (ok) connection.finish();
        } else if (connection.ssl && !ok) {
            ERR_clear_error();
        }
        // After reset this close is what sends the reset. The SSL object is freed later, when
        // connection goes out of scope.
        close_fd();
        return;
    }
}

// Lets the system pick a port by binding to 0, then gives it back. As the socket was not put into
// listening, a connection to that port is refused unless something else takes it.
std::uint16_t unused_port() {
    sockets::start();
    const int fd = sockets::open_tcp();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    sockets::close(fd);  // nothing listens on it now
    return ntohs(address.sin_port);
}

}  // namespace lumvale::test
