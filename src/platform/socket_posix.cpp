// Sockets on POSIX systems.
#include "platform/socket.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received, newer than the C library's copy
#else
#include <netinet/tcp.h>
#endif

namespace lumvale {

NativeSocket open_socket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
    // Set in the creating call itself, so a fork and exec in another thread cannot slip in before
    // the flag is on.
    type |= SOCK_CLOEXEC;
#endif
    // A failure gives -1, which is NO_SOCKET, so the result needs no translation.
    return ::socket(family, type, protocol);
}

int close_socket(NativeSocket socket) { return ::close(socket); }

std::optional<std::uint64_t> socket_bytes_received(NativeSocket socket) {
#if defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    // An older kernel knows a shorter struct and reports that length. The count would then still
    // be the zero from info{}, so nullopt is returned rather than a false 0.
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

}  // namespace lumvale
