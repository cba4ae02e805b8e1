/*
 * Binds a UDP socket on loopback whose reader thread counts queries and sends no reply, and
 * defines a process-wide getaddrinfo that steers names with one suffix to it. The two halves meet
 * in an environment variable that holds the port: the constructor sets it, the destructor unsets
 * it, and getaddrinfo reads it on each call. With the variable unset, those names go to the C
 * library too. Outside Linux the constructor throws.
 */
#include "support/unanswered_dns.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#if defined(__linux__)
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace lumvale::test {
namespace {
// Not a member, because getaddrinfo has no server object at hand; atomic, because lookups may run
// on several threads.
std::atomic<int> pending_resolutions{0};
}

#if defined(__linux__)

bool unanswered_dns_available() { return true; }

UnansweredDns::UnansweredDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 from the zeroed address lets the system choose a free port, and getsockname writes
    // the chosen one back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("unanswered name server: no socket");
    port_ = ntohs(address.sin_port);
    ::setenv(UNANSWERED_DNS_ENV, std::to_string(port_).c_str(), 1);
    reader_ = std::thread([this] {
        char buffer[1500];
        while (!stop_.load()) {
            pollfd entry{fd_, POLLIN, 0};
            // The 100 ms limit lets the loop look at stop_ again; a bare recv would keep the
            // destructor's join waiting for a datagram.
            if (::poll(&entry, 1, 100) > 0 && ::recv(fd_, buffer, sizeof buffer, 0) > 0) ++queries_;
        }
    });
}

UnansweredDns::~UnansweredDns() {
    // The reader has to end before the descriptor is closed, as it polls fd_ until then.
    stop_ = true;
    reader_.join();
    ::unsetenv(UNANSWERED_DNS_ENV);
    ::close(fd_);
}

#else

bool unanswered_dns_available() { return false; }
UnansweredDns::UnansweredDns() { throw std::runtime_error("unanswered name server: not on this system"); }
UnansweredDns::~UnansweredDns() = default;

#endif

int UnansweredDns::pending() { return pending_resolutions.load(); }

}  // namespace lumvale::test

#if defined(__linux__)
namespace {

// The size check comes first: a shorter text would make the subtraction wrap and substr throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Names of ours go to the unanswered server as a real query, with the C
// library's resolver and its longest wait per try (30 s, two tries); the
// others to the C library.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT finds the definition after this one; a call by name would come back here.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const char* port = std::getenv(lumvale::test::UNANSWERED_DNS_ENV);
    // A null node is valid (service only) and must be caught before it becomes a string_view.
    if (!node || !port || !ends_with(node, lumvale::test::UNANSWERED_DNS_SUFFIX))
        return real(node, service, hints, result);

    ++lumvale::test::pending_resolutions;
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    int outcome = EAI_AGAIN;
    if (res_ninit(&state) == 0) {
        // These follow res_ninit because it fills the state from the system's configuration.
        state.nscount = 1;
        state.nsaddr_list[0].sin_family = AF_INET;
        state.nsaddr_list[0].sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
        state.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        state.retrans = RES_MAXRETRANS;
        state.retry = 2;
        unsigned char answer[512];
        // Both outcomes are errors, so `result` stays unwritten for these names.
        if (res_nquery(&state, node, ns_c_in, ns_t_a, answer, sizeof answer) >= 0) outcome = EAI_FAIL;
        res_nclose(&state);
    }
    --lumvale::test::pending_resolutions;
    return outcome;
}
#endif
