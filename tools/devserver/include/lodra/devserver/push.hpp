#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include "lodra/devserver/model.hpp"
#include "lodra/devserver/request.hpp"

namespace lodra::devserver {

// How one push connection departs from the normal protocol. Tests queue one per connection.
struct PushScript {
    enum class Handshake : std::uint8_t {
        Accept,     // a correct 101 answer
        BadAccept,  // 101 with a wrong Sec-WebSocket-Accept
        Refuse,     // 403 instead of the upgrade
    };
    Handshake handshake = Handshake::Accept;
    // Never answer the auth message: no "auth_ok", no close.
    bool silent = false;
    // Bytes written as they are right after the answer to the auth message (frames built by
    // the test, valid or not).
    std::vector<std::string> raw_after_auth;
    // Then a close frame with this code.
    std::optional<std::uint16_t> close_after;
};

// The WebSocket endpoint "/api/v1/events": the upgrade, authentication by device token in the
// first text message ({"type":"auth","token":...}; "auth_ok", or close 4401 for an unknown
// token and 4403 for a revoked one), pongs to pings, the client's close answered, and what
// tests push. Thread-safe.
class PushHub {
public:
    explicit PushHub(Model& model) : model_(model) {}
    ~PushHub();

    // What one connection saw from its client.
    struct Connection {
        std::string host;               // the Host header of the upgrade
        bool authenticated = false;
        std::vector<std::string> texts;   // text messages, the auth message first
        std::vector<std::string> pongs;   // payloads of pong frames
        std::vector<std::uint16_t> closes;  // codes of close frames (1005 without one)
        std::string protocol_error;     // set when the client broke the protocol
        bool ended = false;
    };

    // The next connections follow these scripts in order; then the normal protocol.
    void script(std::vector<PushScript> scripts);
    // A text message to every authenticated, open connection.
    void publish(const std::string& text);
    // The server's messages, to every authenticated, open connection.
    void space_changed(std::string_view space_id, std::uint64_t seq);
    void space_added(std::string_view space_id);
    void space_removed(std::string_view space_id);
    void membership_changed(std::string_view space_id, std::string_view permission);
    // "device_revoked" to the connections authenticated with this token.
    void device_revoked(const std::string& token);
    // Bytes as they are (frames built by the test) to every open connection, authenticated or not.
    void send_raw(const std::string& bytes);
    // A ping frame to every authenticated, open connection.
    void ping(const std::string& payload);
    // A close frame with this code to every open connection.
    void close_all(std::uint16_t code);
    // Ends every open connection without a close frame.
    void drop_all();

    std::vector<Connection> connections() const;
    // Blocks (real time, at most `limit`) until `pred` holds for the connections.
    bool wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Called by the server with an upgrade request to the endpoint; `early` holds bytes read
    // past the request head.
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock, const Request& req, std::string early);

private:
    struct Conn;
    void for_open(const std::function<void(Conn&)>& f);
    void publish_json(const boost::json::object& message);

    Model& model_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<PushScript> scripts_;             // guarded by mutex_
    std::vector<Connection> seen_;                // guarded by mutex_
    std::vector<std::weak_ptr<Conn>> open_;       // guarded by mutex_
};

// One unmasked frame as a server sends it; `extra_bits` sets further bits of the first byte
// (reserved bits, or the mask bit of the second byte is never set here).
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                            std::uint8_t extra_bits = 0);

}  // namespace lodra::devserver
