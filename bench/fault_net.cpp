// Bad networks on 127.0.0.1 for the benchmarks (Linux). Each mode prints
// its port on the first line of stdout and serves until killed.
//   fault_net proxy TARGET_PORT DROP_EVERY DROPS STATS_FILE
//       forwards every connection to 127.0.0.1:TARGET_PORT and drops it
//       each time another DROP_EVERY bytes have gone to the client, DROPS
//       times in all: nothing more is forwarded, and after a stall of
//       STALL_MS (300) the connection is reset on both sides. The stall lets
//       the client read what had reached it, as a link that goes down does;
//       a reset at once would also throw away what waits unread in its
//       socket. STATS_FILE is rewritten after every
//       connection: "<bytes to clients> <connections> <drops>".
//   fault_net dns       a name server that takes every query and answers none
//   fault_net silent    takes connections and requests, answers nothing
//   fault_net trickle MS  answers every request with a 200 whose 100000-byte
//       body comes one byte every MS milliseconds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int STALL_MS = 300;

int listen_on(int type, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fault_net: listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// An RST instead of a FIN when the socket is closed.
void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RDWR);
}

struct Proxy {
    std::uint16_t target = 0;
    std::uint64_t drop_every = 0;
    int drops_left = 0;
    std::string stats;

    std::mutex mutex;
    std::uint64_t to_clients = 0;
    std::uint64_t next_drop = 0;
    int connections = 0;
    int drops = 0;

    void write_stats() {
        std::ofstream out(stats + ".tmp", std::ios::trunc);
        out << to_clients << " " << connections << " " << drops << "\n";
        out.close();
        std::rename((stats + ".tmp").c_str(), stats.c_str());
    }

    void serve(int client) {
        const int server = connect_to(target);
        if (server < 0) {
            reset(client);
            ::close(client);
            return;
        }
        std::atomic<bool> dropped{false};
        std::thread upstream([&] {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
                if (got <= 0 || !send_all(server, buffer.data(), static_cast<std::size_t>(got))) break;
            }
            ::shutdown(server, SHUT_WR);
        });
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = ::recv(server, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            std::size_t pass = static_cast<std::size_t>(got);
            bool drop = false;
            {
                std::lock_guard lock(mutex);
                if (drops_left > 0 && to_clients + pass >= next_drop) {
                    pass = static_cast<std::size_t>(next_drop - to_clients);
                    drop = true;
                    --drops_left;
                    ++drops;
                    next_drop += drop_every;
                }
                to_clients += pass;
            }
            if (!send_all(client, buffer.data(), pass) || drop) {
                dropped = drop;
                break;
            }
        }
        if (dropped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(STALL_MS));
            reset(client);
            reset(server);
        } else {
            ::shutdown(client, SHUT_WR);
        }
        upstream.join();
        ::close(server);
        ::close(client);
        std::lock_guard lock(mutex);
        write_stats();
    }
};

void accept_forever(int listener, const std::function<void(int)>& serve) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &serve] { serve(fd); }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::uint16_t port = 0;
    if (mode == "proxy" && argc == 6) {
        static Proxy proxy;
        proxy.target = static_cast<std::uint16_t>(std::atoi(argv[2]));
        proxy.drop_every = std::strtoull(argv[3], nullptr, 10);
        proxy.drops_left = std::atoi(argv[4]);
        proxy.stats = argv[5];
        proxy.next_drop = proxy.drop_every;
        const int listener = listen_on(SOCK_STREAM, port);
        proxy.write_stats();
        std::printf("%u\n", port);
        std::fflush(stdout);
        accept_forever(listener, [](int fd) {
            {
                std::lock_guard lock(proxy.mutex);
                ++proxy.connections;
            }
            proxy.serve(fd);
        });
    } else if (mode == "dns") {
        const int fd = listen_on(SOCK_DGRAM, port);
        std::printf("%u\n", port);
        std::fflush(stdout);
        char buffer[1500];
        for (;;) (void)::recv(fd, buffer, sizeof buffer, 0);
    } else if (mode == "silent") {
        const int listener = listen_on(SOCK_STREAM, port);
        std::printf("%u\n", port);
        std::fflush(stdout);
        accept_forever(listener, [](int fd) {
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        });
    } else if (mode == "trickle" && argc == 3) {
        static int ms = std::atoi(argv[2]);
        const int listener = listen_on(SOCK_STREAM, port);
        std::printf("%u\n", port);
        std::fflush(stdout);
        accept_forever(listener, [](int fd) {
            char buffer[4096];
            (void)::recv(fd, buffer, sizeof buffer, 0);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
            bool ok = send_all(fd, head.data(), head.size());
            for (int i = 0; ok && i < 100000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                ok = send_all(fd, "#", 1);
            }
            ::close(fd);
        });
    } else {
        std::fprintf(stderr,
                     "usage: fault_net proxy TARGET_PORT DROP_EVERY DROPS STATS_FILE | dns | silent | trickle MS\n");
        return 2;
    }
}
