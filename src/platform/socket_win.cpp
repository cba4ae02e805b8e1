// Sockets on Windows (Winsock).
#include "platform/socket.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace lumvale {

namespace {

#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif
// TCP_INFO_v0 (Windows 10 1703 and later), which older SDK targets leave out.
struct TcpInfoV0 {
    // The system fills this struct as raw bytes, so the order and width of the fields must stay as
    // they are, though only bytes_in is read.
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

}  // namespace

NativeSocket open_socket(int family, int type, int protocol) {
    // INVALID_SOCKET has all bits set, as NO_SOCKET does, so a failure survives the cast.
    return static_cast<NativeSocket>(::socket(family, type, protocol));
}

int close_socket(NativeSocket socket) { return ::closesocket(static_cast<SOCKET>(socket)); }

std::optional<std::uint64_t> socket_bytes_received(NativeSocket socket) {
    // Version 0 selects the layout declared above.
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    // A system that does not know the request fails the call; a shorter answer is refused too,
    // since bytes_in might not be filled.
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return std::nullopt;
    return info.bytes_in;
}

}  // namespace lumvale
