// Serves a folder on 127.0.0.1 until SIGINT or SIGTERM, for the demo and the
// benchmarks. Prints the port on the first line of standard output.
//   test_http_server --root DIR [--port N] [--tls-dir DIR] [--log FILE]
//                    [--reset-once PATH:BYTES]
// With --tls-dir a new test CA is made there (ca.pem to trust) and the
// server speaks HTTPS. --log appends a line per request: the path and the
// Range header. --reset-once resets the connection of the first request for
// PATH after BYTES bytes of its body, as a dropping home connection does.
#ifndef _WIN32
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "support/http_server.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
    std::string root;
    std::string tls_dir;
    std::string log_file;
    std::string reset_path;
    unsigned long long reset_after = 0;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--tls-dir" && i + 1 < argc) {
            tls_dir = argv[++i];
        } else if (arg == "--log" && i + 1 < argc) {
            log_file = argv[++i];
        } else if (arg == "--reset-once" && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--reset-once wants PATH:BYTES\n");
                return 2;
            }
            reset_path = value.substr(0, colon);
            reset_after = std::strtoull(value.c_str() + colon + 1, nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s --root DIR [--port N] [--tls-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: %s --root DIR [--port N] [--tls-dir DIR]\n", argv[0]);
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    lumvale::test::HttpServer::Options options;
    options.port = static_cast<std::uint16_t>(port);
    if (!tls_dir.empty()) {
        const auto files = lumvale::test::make_test_ca(tls_dir);
        options.tls = true;
        options.cert = files.server_cert;
        options.key = files.server_key;
    }
    lumvale::test::HttpServer server(options);
    server.serve_directory(root);
    std::mutex log_mutex;
    std::atomic<bool> reset_done{false};
    if (!log_file.empty() || !reset_path.empty()) {
        server.set_handler(
            [&](const lumvale::test::HttpRequest& request) -> std::optional<lumvale::test::HttpResponse> {
                if (!log_file.empty()) {
                    std::lock_guard lock(log_mutex);
                    std::ofstream(log_file, std::ios::app) << request.method << ' ' << request.path << ' '
                                                           << request.header("Range").value_or("-") << '\n';
                }
                if (request.path != reset_path || reset_done.exchange(true)) return std::nullopt;
                auto response = lumvale::test::HttpServer::file_response(root, request.path);
                if (response) response->reset_after = reset_after;
                return response;
            });
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
#else
#include <cstdio>
int main() {
    std::fprintf(stderr, "test_http_server: not available on this system\n");
    return 1;
}
#endif
