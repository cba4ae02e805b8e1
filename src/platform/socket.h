// TCP sockets for a transfer library that leaves opening and closing them
// to its caller, and what the system counts on them.
#pragma once

#include <cstdint>
#include <optional>

namespace lumvale {

// A socket as the system names it: a descriptor, or a Winsock SOCKET.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// What open_socket returns on failure (-1, or INVALID_SOCKET).
inline constexpr NativeSocket NO_SOCKET = static_cast<NativeSocket>(-1);

// A new socket of `family`, `type` and `protocol` (as socket() takes them),
// not inherited by child processes; NO_SOCKET on failure.
NativeSocket open_socket(int family, int type, int protocol);

// Closes `socket`: 0, or nonzero on failure.
int close_socket(NativeSocket socket);

// Bytes the system has received on a TCP socket so far, whatever they carry
// (TLS records, parts of a header line); nullopt where the system does not
// tell.
std::optional<std::uint64_t> socket_bytes_received(NativeSocket socket);

}  // namespace lumvale
