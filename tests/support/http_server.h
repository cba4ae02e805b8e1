// A small HTTP/1.1 server on 127.0.0.1 for the tests, the demo and the
// benchmarks: plain HTTP or HTTPS (certificate from support/test_ca.h),
// serving a folder of files and canned answers that misbehave on demand
// (reset, early close, drip, stall, wrong lengths, redirects, a head cut
// short or sent a byte at a time) and that answer requests for a part of the
// body as a CDN does (Range, If-Range, ETag). Every answer closes its
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumvale::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL when sent to a proxy
    std::string path;    // the path part of the target, still escaped, no query
    std::vector<std::pair<std::string, std::string>> headers;        // in order, as sent
    int connection = 0;                                              // which accepted connection carried it, from 1
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpResponse {
    enum class Length { Exact, None, Chunked };

    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::string body;
    std::filesystem::path file;                                // when set, the body is this file's content
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    Length length = Length::Exact;                             // Content-Length, none (end at close) or chunked
    std::optional<std::string> content_length;                 // sent verbatim instead of the real length

    // Faults, counted in body bytes.
    std::optional<std::uint64_t> reset_after;   // TCP reset after this many bytes
    std::optional<std::uint64_t> close_after;   // orderly close after this many bytes
    std::optional<std::uint64_t> stall_after;   // then send nothing...
    std::chrono::milliseconds stall_for{0};     // ...this long (0: until the server stops)
    std::chrono::milliseconds drip{0};          // pause before every single body byte
    std::chrono::milliseconds header_delay{0};  // pause before the status line
    // Faults of the head (status line and headers), counted in its bytes.
    std::optional<std::size_t> cut_head_after;  // orderly close after this many bytes, no body
    std::chrono::milliseconds header_drip{0};   // pause before every single head byte
    std::size_t write_size = 256 * 1024;        // largest single write of the body

    // Validators, sent as headers when set.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // A 2xx answer with ranges answers "Range: bytes=N-" with a 206 holding
    // the body from byte N (a 416 when N is past its end), unless an
    // If-Range names neither validator; the faults above then count in the
    // bytes of that part.
    bool ranges = false;
    // The connection stays open for the client's next request (a login
    // handshake such as NTLM needs one connection throughout).
    bool keep_alive = false;
};

// Canned answers.
HttpResponse text_response(std::string body, int status = 200);
HttpResponse redirect_response(int status, std::string location);

class HttpServer {
public:
    struct Options {
        bool tls = false;
        std::filesystem::path cert;  // PEM chain, with tls
        std::filesystem::path key;   // PEM key, with tls
        std::uint16_t port = 0;      // 0: any free port
    };
    using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    HttpServer();
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http(s)://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // Files below `root` answer GET requests for their relative paths.
    void serve_directory(const std::filesystem::path& root);
    // The same answer to every request for `path`.
    void on(const std::string& path, HttpResponse response);
    // The n-th request for `path` gets the n-th answer; the last one repeats.
    void on(const std::string& path, std::vector<HttpResponse> sequence);
    // Forgets every answer given with on().
    void clear_routes();
    // Asked first; nullopt falls through to the routes and the folder.
    void set_handler(Handler handler);
    // The answer serve_directory gives for `path` below `root` (an ETag and
    // ranges, as a CDN); nullopt when no such file.
    static std::optional<HttpResponse> file_response(const std::filesystem::path& root, const std::string& path);

    std::vector<HttpRequest> requests() const;
    // Bytes written to every connection so far (heads and bodies).
    std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
    std::size_t count(const std::string& path) const;
    void clear_requests();

    // Stops accepting, breaks off every open answer and waits for them.
    void stop();

private:
    struct Route {
        std::vector<HttpResponse> sequence;
        std::size_t served = 0;
    };
    struct Connection;

    void accept_loop();
    void serve(int fd);
    HttpResponse answer(const HttpRequest& request);
    bool wait_or_stop(std::chrono::milliseconds duration);

    Options options_;
    void* tls_context_ = nullptr;  // SSL_CTX*
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::set<int> open_fds_;
    std::vector<HttpRequest> requests_;
    int connections_ = 0;  // accepted so far
    std::map<std::string, Route> routes_;
    std::optional<std::filesystem::path> root_;
    Handler handler_;
    std::atomic<std::uint64_t> bytes_sent_{0};
};

// A loopback port on which nobody listens (connections are refused).
std::uint16_t unused_port();

}  // namespace lumvale::test
