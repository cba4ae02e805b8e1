// Serves a folder on 127.0.0.1 until SIGINT or SIGTERM, for the demo and the
// benchmarks. Prints the port on the first line of standard output.
//   test_http_server --root DIR [--port N] [--tls-dir DIR]
// With --tls-dir a new test CA is made there (ca.pem to trust) and the
// server speaks HTTPS.
#ifndef _WIN32
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/http_server.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
    std::string root;
    std::string tls_dir;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--tls-dir" && i + 1 < argc) {
            tls_dir = argv[++i];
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
