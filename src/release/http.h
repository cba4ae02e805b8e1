// Blocking HTTP(S) transfers from the release server: small documents read
// whole, large files streamed to disk in 1 MiB chunks with progress and a
// cancel flag. A network failure is retried (a download continues from the
// byte it reached); so are the statuses a loaded server or CDN answers for a
// while (408, 429, 500, 502, 503, 504), after a pause. Every other HTTP error
// status fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "platform/error.h"

namespace lumvale {

inline constexpr double REQUEST_TIMEOUT = 3;    // seconds, small documents
inline constexpr double DOWNLOAD_TIMEOUT = 30;  // seconds, release archives
inline constexpr int NETWORK_ATTEMPTS = 2;      // request_bytes on a network failure, the first attempt included
inline constexpr int DOWNLOAD_ATTEMPTS =
    4;  // download_file: in a row without progress; any call answered with a transient status
inline constexpr double RETRY_AFTER_LIMIT = 60;  // seconds; longest pause a server's Retry-After may ask for
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 1048576;
inline constexpr double PROGRESS_INTERVAL = 0.25;  // seconds; longest gap between progress reports while bytes arrive
// request_bytes only fetches versions lists and 64-byte signatures; anything
// larger is a broken or hostile server.
inline constexpr std::size_t REQUEST_BODY_LIMIT = 16 * 1048576;
inline constexpr char USER_AGENT[] = "LumvaleUpdater/3.0";
inline constexpr char DOWNLOAD_CANCELLED_MESSAGE[] = "Скачивание отменено";

// (bytes written so far in this attempt, Content-Length or 0 when not announced).
// May throw to stop the transfer; the exception leaves download_file unchanged.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

inline constexpr char PROXY_AUTH_FAILED_MESSAGE[] =
    "Прокси-сервер не пропустил запрос (HTTP 407): ни один способ входа, который он предлагает, не подошёл. "
    "Проверьте имя пользователя и пароль прокси в настройках системы";

// What stopped a transfer, as far as the player can act on it.
enum class TransferCause {
    Other,             // none of the below (a malformed answer, a URL the client cannot use)
    NoConnection,      // the server's name did not resolve, or no connection could be made
    Timeout,           // the server fell silent for longer than the time-out
    ConnectionCut,     // the connection ended inside the answer
    ServerBusy,        // a "not now" status (408, 429, 500, 502, 503, 504)
    NotFound,          // 404 or 410: no such file on the server
    HttpStatus,        // any other final error status
    Certificate,       // TLS: the server's certificate or the handshake was refused
    Disk,              // the destination could not be created or written
    ProxyUnreachable,  // the proxy's name did not resolve, or it took no connection
    ProxyRefused,      // the proxy answered, but would not pass the request on
};

// The cause of an answer with this final status.
TransferCause status_cause(int status);

// A transfer that failed for a known cause. `proxy` names the proxy the
// request went through ("http://host:port", no login), empty when none.
class TransferError : public Error {
public:
    TransferError(TransferCause cause, const std::string& message, std::string proxy = {})
        : Error(message), cause_(cause), proxy_(std::move(proxy)) {}
    TransferCause cause() const { return cause_; }
    const std::string& proxy() const { return proxy_; }

private:
    TransferCause cause_;
    std::string proxy_;
};

// The final answer had a status outside 200-299 (or a redirect past the limits).
class HttpStatusError : public TransferError {
public:
    HttpStatusError(int status, const std::string& message, std::string retry_after = {}, std::string proxy = {},
                    TransferCause cause = TransferCause::Other)
        : TransferError(cause == TransferCause::Other ? status_cause(status) : cause, message, std::move(proxy)),
          status_(status),
          retry_after_(std::move(retry_after)) {}
    int status() const { return status_; }
    // The answer's Retry-After header as sent, empty when there was none.
    const std::string& retry_after() const { return retry_after_; }

private:
    int status_;
    std::string retry_after_;
};

// How long request_bytes waits for a server that answers "not now".
enum class Patience {
    // DOWNLOAD_ATTEMPTS attempts, each pause as long as Retry-After asks
    // (up to RETRY_AFTER_LIMIT): a window the player can cancel.
    Full,
    // NETWORK_ATTEMPTS attempts, a pause of at most BRIEF_PAUSE_LIMIT: a
    // check that the game's start waits for.
    Brief,
};
inline constexpr double BRIEF_PAUSE_LIMIT = 1;  // seconds

// The moment by which a request must have ended, whatever it is doing then
// (resolving the name, connecting, the TLS handshake, reading the body).
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Statuses that say "not now" rather than "not at all".
bool is_transient_status(int status);

// The pause before retry number `retry` (1 for the first) after an answer
// with this Retry-After header (seconds or an HTTP date; empty when none):
// the server's wish up to RETRY_AFTER_LIMIT, otherwise 1 s, 2 s, 4 s, ...
// with up to a quarter more at random, so that many clients do not come back
// at the same moment. `now` is the Unix time a date is measured against.
double retry_pause(const std::string& retry_after, int retry, double jitter, long long now);

// Where a download stands: how much of which answer the destination holds.
struct DownloadResume {
    std::uint64_t offset = 0;  // bytes of the body at the start of the destination
    std::uint64_t total = 0;   // the whole body's length, 0 when not announced
    std::string validator;     // strong ETag, else Last-Modified; empty: cannot be continued
};

// Why an attempt is made again: the cause and the client's own text.
struct RetryReason {
    TransferCause cause = TransferCause::Other;
    std::string text;
    std::string proxy;  // as TransferError::proxy
};

// Optional parts of a download for callers that continue transfers across
// calls or show what the transfer does.
struct DownloadHooks {
    // In: a destination kept from an earlier call with what it holds; the call
    // continues it (its bytes are hashed again) when the server agrees.
    // Out: where the destination stands when the call ends, whatever the
    // outcome. With it, a failure after the last attempt keeps the
    // destination instead of deleting it.
    DownloadResume* resume = nullptr;
    // A 2xx answer's head has arrived; the body is about to be written from
    // `state.offset` on. May throw to stop before a byte is written; the
    // error leaves download_file unchanged and the destination as it was.
    std::function<void(const DownloadResume& state)> on_start;
    // Attempt `next` of `attempts` follows, after `pause` seconds (0: at once),
    // because of `reason`.
    std::function<void(int next, int attempts, double pause, const RetryReason& reason)> on_retry;
};

// The whole response body. `timeout` bounds every single blocking step
// (connect, TLS handshake, each read), not the transfer as a whole. A body
// shorter than its Content-Length is a dropped connection.
// Throws HttpStatusError, TransferError (network failure after NETWORK_ATTEMPTS, a
// transient status after the attempts `patience` allows), Error (a body over
// REQUEST_BODY_LIMIT, a malformed response), and UpdateCancelled
// ("Скачивание отменено") once `cancel` is set: within about a second, also
// while no byte arrives. Past `deadline` the request ends as a network
// failure, and no further attempt or pause starts.
std::string request_bytes(const std::string& url, double timeout = REQUEST_TIMEOUT,
                          const std::atomic<bool>* cancel = nullptr, Patience patience = Patience::Full,
                          Deadline deadline = NO_DEADLINE);

// Streams the body to `destination` (its parent folders created first). A
// failed attempt is retried until DOWNLOAD_ATTEMPTS attempts in a row have
// brought no byte past the furthest one reached, so a download that keeps
// moving keeps going. A retry asks for the rest only ("Range: bytes=N-" with
// "If-Range: <validator>"); a 206 that continues exactly there is appended,
// a 200 starts the file over, a 416 saying that the file ends at N (or
// saying nothing else) makes it complete, any other mismatch asks again from
// the start. The body is stored as served (no Content-Encoding is undone).
// A body shorter than its Content-Length is a dropped connection.
// Progress counts bytes of the whole file; it is
// reported after every chunk and, on a slow connection, at least every
// PROGRESS_INTERVAL while bytes arrive.
// The cancel flag is tested before every chunk read, while the transfer
// waits for data and during a pause; a set flag fails with UpdateCancelled
// ("Скачивание отменено") and leaves the partial file. A final HTTP error status deletes
// the destination; so does a failure after the last attempt unless
// hooks.resume is given.
// With `sha256` given, the raw SHA-256 of the whole file is stored there on
// return, computed as the bytes arrive (each byte once, whatever the resumes).
void download_file(const std::string& url, const std::filesystem::path& destination,
                   const ProgressCallback& progress = {}, double timeout = DOWNLOAD_TIMEOUT,
                   const std::atomic<bool>* cancel = nullptr, std::string* sha256 = nullptr,
                   const DownloadHooks& hooks = {});

// A server that would not give the part asked for (a whole body, another
// part, another length): the caller takes the whole file instead.
class RangeRefused : public Error {
public:
    using Error::Error;
};

// Bytes [first, end) of a file of `file_size` bytes, handed to `on_data`
// with their position inside the part (a repeated attempt hands them again
// from 0). The answer must be a 206 for exactly that part of a body of that
// length; anything else throws RangeRefused, and no byte past the part is
// taken. Network failures are retried as request_bytes does.
void request_range(const std::string& url, std::uint64_t first, std::uint64_t end, std::uint64_t file_size,
                   const std::function<void(std::uint64_t at, const char* data, std::size_t size)>& on_data,
                   double timeout = DOWNLOAD_TIMEOUT, const std::atomic<bool>* cancel = nullptr);

}  // namespace lumvale
