// The few socket calls of the test server that differ between POSIX and
// Winsock, so the same server runs in the Windows suites.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

#include <mutex>

namespace lumvale::test::sockets {

#ifdef _WIN32
constexpr int send_flags = 0;
constexpr int shut_write = SD_SEND;
constexpr int shut_both = SD_BOTH;

// Winsock once per process; a peer that went away is an error, never a signal.
inline void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}
inline int open_tcp() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int accept_connection(int fd) {
    const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) { return ::WSAPoll(fds, count, timeout_ms); }
template <class T>
int set_option(int fd, int level, int name, const T& value) {
    return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
#else
constexpr int send_flags = MSG_NOSIGNAL;
constexpr int shut_write = SHUT_WR;
constexpr int shut_both = SHUT_RDWR;

inline void start() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}
inline int open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int accept_connection(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline void close(int fd) { ::close(fd); }
inline int poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
template <class T>
int set_option(int fd, int level, int name, const T& value) {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}
#endif

// A poll entry waiting for `fd` to become readable.
inline pollfd readable(int fd) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    return entry;
}

}  // namespace lumvale::test::sockets
