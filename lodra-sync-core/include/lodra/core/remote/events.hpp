#pragma once

// The push channel: a long-lived WebSocket to "/api/v1/events" over which the server announces
// changes; turned into PushEvent values for the sync engine. One task per running engine.

#include "lodra/common/json/reader.hpp"
#include "lodra/common/types.hpp"
#include "lodra/common/uuid.hpp"
#include "lodra/core/error.hpp"
#include "lodra/core/remote/client.hpp"
#include "lodra/core/remote/ws.hpp"
#include "lodra/core/rt/channel.hpp"
#include "lodra/core/rt/clock.hpp"
#include "lodra/core/rt/shutdown.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lodra::remote {

// A message of the server, tagged by its "type" member wherever it stands in the object.
struct WsServerMessage {
    struct AuthOk {
        friend bool operator==(const AuthOk&, const AuthOk&) = default;
    };
    struct SpaceChanged {
        Uuid space_id;
        std::uint64_t seq = 0;  // the change-log position the space has reached
        friend bool operator==(const SpaceChanged&, const SpaceChanged&) = default;
    };
    struct SpaceAdded {
        Uuid space_id;
        friend bool operator==(const SpaceAdded&, const SpaceAdded&) = default;
    };
    struct SpaceRemoved {
        Uuid space_id;
        friend bool operator==(const SpaceRemoved&, const SpaceRemoved&) = default;
    };
    struct MembershipChanged {
        Uuid space_id;
        Permission permission = Permission::Read;
        friend bool operator==(const MembershipChanged&, const MembershipChanged&) = default;
    };
    struct DeviceRevoked {
        friend bool operator==(const DeviceRevoked&, const DeviceRevoked&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    // Any "type" that names no variant.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<AuthOk, SpaceChanged, SpaceAdded, SpaceRemoved, MembershipChanged, DeviceRevoked, Ping,
                 Unknown>
        v;

    static Expected<WsServerMessage, json::ReadError> parse(std::string_view text);
    friend bool operator==(const WsServerMessage&, const WsServerMessage&) = default;
};

// A message of the client, written with "type" first.
struct WsClientMessage {
    struct Auth {
        std::string token;  // the device token
    };
    struct Pong {};

    std::variant<Auth, Pong> v;

    // Fails only for text that JSON cannot carry (a token that is not UTF-8).
    Result<std::string> to_json() const;
};

// What the channel hands to the engine.
struct PushEvent {
    struct Connected {  // the server accepted the token
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Disconnected {  // a connection (or attempt) ended and the task will reconnect
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct Message {  // space_changed, space_added, space_removed or membership_changed
        WsServerMessage message;
        friend bool operator==(const Message&, const Message&) = default;
    };
    struct DeviceRevoked {
        friend bool operator==(const DeviceRevoked&, const DeviceRevoked&) = default;
    };
    struct Unauthorized {  // the server rejected the token
        friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
    };

    std::variant<Connected, Disconnected, Message, DeviceRevoked, Unauthorized> v;
    friend bool operator==(const PushEvent&, const PushEvent&) = default;
};

namespace events {

inline constexpr std::string_view kPath = "/api/v1/events";
inline constexpr std::size_t kChannelCapacity = 64;  // the engine's push-event channel
inline constexpr std::chrono::seconds kAuthLimit{10};     // each wait before "auth_ok"
inline constexpr std::chrono::seconds kMessageLimit{75};  // each wait after it

// The reconnect delay after `n` failures in a row: `policy` without a server-given delay.
std::function<rt::Duration(std::uint32_t n)> backoff_with(RetryPolicy policy);

// What the channel takes from the connection's API client.
struct Settings {
    ServerUrl server;
    std::optional<Token> token;  // the device token; none: the task ends at once
    tls::Config tls;             // the client's ws_tls (ALPN "http/1.1")
    // The reconnect delay after `n` failures in a row.
    std::function<rt::Duration(std::uint32_t n)> backoff = backoff_with(RetryPolicy{});
    ws::RandomSource random = ws::os_random;

    static Settings of(const ApiClient& api);
};

// One connection from connect to end: true when the task must end without reconnecting, an
// error when the connection failed. `failures` is the task's count, reset on "auth_ok".
boost::asio::awaitable<Result<bool>> session(const Settings& settings, const rt::Sender<PushEvent>& tx,
                                             std::uint32_t& failures, rt::Clock& clock);

// The task body: connects, reconnects with back-off, and ends on shutdown, revocation,
// rejection, a missing token or when the engine's receiving side is gone.
boost::asio::awaitable<void> run(Settings settings, rt::Sender<PushEvent> tx, rt::Shutdown shutdown,
                                 rt::Clock& clock);
// The same with the connection's API client and its clock; the task holds the client.
boost::asio::awaitable<void> run(std::shared_ptr<ApiClient> api, rt::Sender<PushEvent> tx, rt::Shutdown shutdown);

}  // namespace events
}  // namespace lodra::remote
