// lodra-devserver: the in-memory server for local runs. Listens on 127.0.0.1 only.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "lodra/devserver/api.hpp"
#include "lodra/devserver/chunks.hpp"
#include "lodra/devserver/nodes.hpp"
#include "lodra/devserver/server.hpp"
#include "lodra/devserver/storage.hpp"

namespace {

// Prints the usage text to `out` and returns `rc`, so callers return its result as the exit
// status: 0 for --help on stdout, 2 for a bad argument on stderr.
int usage(std::FILE* out, int rc) {
    fmt::print(out, "usage: lodra-devserver [--port N]\n"
                    "  --port N  port on 127.0.0.1 to listen on (default: an ephemeral port)\n");
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Stays 0 when --port is absent, and 0 is passed to server.start, which the usage text calls
    // an ephemeral port.
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout, 0);
        // A trailing "--port" with no value does not match here and falls through to the
        // unknown-argument error.
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            // errno is cleared first so an ERANGE set by this strtoul call can be told apart from
            // an earlier value.
            errno = 0;
            port = std::strtoul(argv[++i], &end, 10);
            // Refuses overflow, trailing characters ("80x"), an empty value (no digits read, so
            // end equals argv[i]) and numbers above 65535 such as "70000".
            if (errno != 0 || *end != '\0' || end == argv[i] || port > 65535) {
                fmt::print(stderr, "lodra-devserver: invalid port: {}\n", argv[i]);
                return 2;
            }
            continue;
        }
        fmt::print(stderr, "lodra-devserver: unknown argument: {}\n", arg);
        return usage(stderr, 2);
    }

    // Block the stop signals before the server's threads exist so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // NodeRoutes keeps references to api and chunks, so those locals are declared before it and
    // outlive it; all four route sets share server.model() and are installed before start.
    lodra::devserver::Server server;
    lodra::devserver::Api api(server.model());
    api.install(server.router());
    lodra::devserver::ChunkStore chunks(server.model());
    chunks.install(server.router());
    lodra::devserver::NodeRoutes nodes(server.model(), api, chunks);
    nodes.install(server.router());
    lodra::devserver::StorageApi storage(server.model());
    storage.install(server.router());
    try {
        // The range check above keeps this narrowing cast lossless.
        server.start(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        fmt::print(stderr, "lodra-devserver: cannot listen: {}\n", e.what());
        return 1;
    }
    // The flush makes the URL line reach a reading process at once even when stdout is a buffered
    // pipe.
    fmt::print("listening on {}\n", server.base_url());
    std::fflush(stdout);

    int sig = 0;
    // Waits until SIGINT or SIGTERM arrives; which one it was is not used.
    sigwait(&stop_signals, &sig);
    server.stop();
    return 0;
}
