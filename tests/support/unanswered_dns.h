// A name server on 127.0.0.1 that takes every query and answers none, as a
// router does whose uplink is down. Names ending in UNANSWERED_DNS_SUFFIX are
// resolved through it by the tests' getaddrinfo (Linux: it stands in front of
// the C library's for this process, and for a child that preloads the
// lumvale_unanswered_dns library with LUMVALE_TEST_UNANSWERED_DNS set); every
// other name resolves as usual.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace lumvale::test {

inline constexpr char UNANSWERED_DNS_SUFFIX[] = ".unanswered.test";
inline constexpr char UNANSWERED_DNS_ENV[] = "LUMVALE_TEST_UNANSWERED_DNS";  // the server's port

// Whether this build can send a name to the server (false: the tests skip).
bool unanswered_dns_available();

class UnansweredDns {
public:
    // Listens and sets UNANSWERED_DNS_ENV for this process.
    UnansweredDns();
    ~UnansweredDns();
    UnansweredDns(const UnansweredDns&) = delete;
    UnansweredDns& operator=(const UnansweredDns&) = delete;

    std::uint16_t port() const { return port_; }
    // Queries that reached the server so far.
    int queries() const { return queries_.load(); }
    // Resolutions of a name of ours that are still waiting for an answer.
    static int pending();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace lumvale::test
