// Blocking HTTP(S) transfers from the release server: small documents read
// whole, large files streamed to disk in 1 MiB chunks with progress and a
// cancel flag. One retry on a network failure; an HTTP error status fails at
// once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace lumvale {

inline constexpr double REQUEST_TIMEOUT = 3;    // seconds, small documents
inline constexpr double DOWNLOAD_TIMEOUT = 30;  // seconds, release archives
inline constexpr int NETWORK_ATTEMPTS = 2;      // the first attempt included
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 1048576;
// request_bytes only fetches versions lists and 64-byte signatures; anything
// larger is a broken or hostile server.
inline constexpr std::size_t REQUEST_BODY_LIMIT = 16 * 1048576;
inline constexpr char USER_AGENT[] = "LumvaleUpdater/3.0";
inline constexpr char DOWNLOAD_CANCELLED_MESSAGE[] = "Скачивание отменено";

// (bytes written so far in this attempt, Content-Length or 0 when not announced).
// May throw to stop the transfer; the exception leaves download_file unchanged.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The final answer had a status outside 200-299 (or a redirect past the limits).
class HttpStatusError : public Error {
public:
    HttpStatusError(int status, const std::string& message) : Error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// While it lives, every transfer this thread makes also watches `cancel`:
// once it is set, the transfer stops within about a second, also while no
// byte arrives, with "Скачивание отменено". Scopes nest.
class TransferCancelScope {
public:
    explicit TransferCancelScope(const std::atomic<bool>* cancel);
    ~TransferCancelScope();
    TransferCancelScope(const TransferCancelScope&) = delete;
    TransferCancelScope& operator=(const TransferCancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The whole response body. `timeout` bounds every single blocking step
// (connect, TLS handshake, each read), not the transfer as a whole.
// Throws HttpStatusError, Error (network failure after NETWORK_ATTEMPTS, a
// body over REQUEST_BODY_LIMIT, a malformed or short response).
std::string request_bytes(const std::string& url, double timeout = REQUEST_TIMEOUT);

// Streams the body to `destination` (its parent folders created first).
// The cancel flag is tested before every chunk read and while the transfer
// waits for data; a set flag fails with "Скачивание отменено" and leaves the
// partial file. An HTTP error status or
// a network failure deletes the destination.
// With `sha256` given, the raw SHA-256 of the bytes written to the file is
// stored there on return, computed as they arrive.
void download_file(const std::string& url, const std::filesystem::path& destination,
                   const ProgressCallback& progress = {}, double timeout = DOWNLOAD_TIMEOUT,
                   const std::atomic<bool>* cancel = nullptr, std::string* sha256 = nullptr);

}  // namespace lumvale
