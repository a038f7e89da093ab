#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lodra/devserver/model.hpp"
#include "lodra/devserver/push.hpp"
#include "lodra/devserver/recorder.hpp"
#include "lodra/devserver/router.hpp"

namespace lodra::devserver {

struct ServerOptions {
    unsigned threads = 2;
};

// HTTP/1.1 server on 127.0.0.1 with its own io_context and threads. start() and stop()
// may be called from any thread except the server's own; the router, recorder and model
// are usable at any time.
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port (0: an ephemeral port) and returns the bound port.
    // Throws std::system_error when binding fails or the server already runs.
    std::uint16_t start(std::uint16_t port = 0);
    // Closes the listener and every connection, requests in flight included, and joins
    // the threads. Idempotent.
    void stop();

    std::uint16_t port() const noexcept;
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    Router& router() noexcept;
    Recorder& recorder() noexcept;
    Model& model() noexcept;
    // The push channel endpoint "/api/v1/events".
    PushHub& push() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lodra::devserver
