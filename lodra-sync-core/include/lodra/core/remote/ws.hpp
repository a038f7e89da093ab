#pragma once

// A minimal RFC 6455 client: the upgrade handshake, complete text messages, the server's
// close, control frames answered on the way, single masked frames out. No extensions, no
// subprotocol; binary messages are read and thrown away.
//
// The protocol pieces (handshake request and response, frame reader, frame writer) are plain
// functions and state machines over bytes; `WebSocket` drives them over a byte stream.

#include "lodra/core/error.hpp"
#include "lodra/core/remote/client.hpp"
#include "lodra/core/remote/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace lodra::remote::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
};

inline constexpr std::size_t kMaxMessage = 65536;            // one assembled text message
inline constexpr std::size_t kMaxHandshake = 8192;           // the response header block
inline constexpr std::uint64_t kMaxDiscardFrame = 16777216;  // one frame of a skipped binary message
inline constexpr std::uint16_t kCloseNoStatus = 1005;

// Standard base64 (RFC 4648) with padding.
std::string base64(std::span<const std::uint8_t> bytes);
// The "Sec-WebSocket-Accept" value the server must answer for this key.
std::string accept_key(std::string_view key);
// A stream failure: Network "websocket: {reason}".
Error net(const std::error_code& ec);

// Fills the buffer with unpredictable bytes or fails; used for the handshake key and masks.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
// The operating system's random source; never falls back to anything weaker.
Result<void> os_random(std::span<std::uint8_t> out);

// "host" or "host:port" when the port is not the default one of the connection's kind.
std::string host_header(std::string_view host, std::uint16_t port, bool https);
std::string handshake_request(std::string_view path, std::string_view host_header,
                              std::string_view key);

// Collects the response header block one byte at a time, so that no byte of a frame that
// follows it is taken.
class HandshakeReader {
public:
    HandshakeReader() { block_.reserve(256); }
    // Call before reading each byte: fails once the block cannot end within the limit.
    Result<void> check_room() const;
    // Adds one byte; true when the block now ends with the blank line.
    bool push(char c);
    const std::string& block() const noexcept { return block_; }

private:
    std::string block_;
};

// Checks the status line ("101") and the accept header of a complete header block.
Result<void> check_handshake_response(std::string_view block, std::string_view key);

// One complete masked frame with FIN set.
std::vector<std::uint8_t> encode_frame(Opcode op, std::span<const std::uint8_t> payload,
                                       std::array<std::uint8_t, 4> mask);

struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Close {
    std::uint16_t code = kCloseNoStatus;
    friend bool operator==(const Close&, const Close&) = default;
};
// What `WebSocket::next` yields.
using Incoming = std::variant<Text, Close>;

// Incremental frame reader. Bytes go in as they arrive; it stops at each event that needs
// the caller: a complete text message, a close frame (reply then owed) or a ping (pong owed).
// After an error the reader is unusable.
class FrameReader {
public:
    struct CloseFrame {
        std::uint16_t code = kCloseNoStatus;
        bool has_code = false;  // false: the reply carries no code either
        friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
    };
    struct Ping {
        std::string payload;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    // monostate: all input consumed without completing an event.
    using Event = std::variant<std::monostate, Text, CloseFrame, Ping>;

    // Consumes bytes from the front of `in` up to and including the first event.
    Result<Event> feed(std::span<const std::uint8_t>& in);

    bool in_text() const noexcept { return in_text_; }

private:
    enum class Stage : std::uint8_t { Header, Length, Payload };
    enum class Sink : std::uint8_t { Message, Control, Skip };

    Result<void> on_header();
    Result<Event> on_payload_done();

    Stage stage_ = Stage::Header;
    std::array<std::uint8_t, 8> head_{};
    std::size_t head_len_ = 0;   // bytes of head_ filled in the current stage
    std::size_t head_need_ = 2;  // bytes the current stage needs
    std::uint64_t remaining_ = 0;  // payload bytes still to come
    Sink sink_ = Sink::Skip;
    bool fin_ = false;
    Opcode op_ = Opcode::Continuation;

    std::string partial_;  // the text message being assembled
    bool in_text_ = false;
    bool discarding_ = false;  // inside a fragmented binary message
    std::string control_;      // payload of the current control frame
};

// The byte stream under a WebSocket: plain TCP or TLS over it.
class Io {
public:
    virtual ~Io() = default;
    // Reads at least one byte; the end of the stream is an error (asio's eof).
    virtual boost::asio::awaitable<Expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> buf) = 0;
    virtual boost::asio::awaitable<Expected<void, std::error_code>> write_all(
        std::span<const std::uint8_t> buf) = 0;
    // Ends the stream (TLS close_notify, then TCP shutdown); errors are the caller's to ignore.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// One open connection. Used by one task at a time; reads and writes are never concurrent.
// Dropping it closes the socket without a close frame.
class WebSocket {
public:
    // Opens TCP to the server's host and port (and TLS over it when the server uses https,
    // with `tls`: the push channel's configuration), then runs the handshake for `path`.
    static boost::asio::awaitable<Result<WebSocket>> connect(ServerUrl server, tls::Config tls, std::string path,
                                                             RandomSource random = os_random);

    // Runs the upgrade handshake over an already open stream.
    static boost::asio::awaitable<Result<WebSocket>> handshake(std::unique_ptr<Io> io,
                                                               std::string_view path,
                                                               std::string_view host_header,
                                                               RandomSource random = os_random);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    boost::asio::awaitable<Result<void>> send_text(std::string_view text);
    boost::asio::awaitable<Result<void>> write_frame(Opcode op, std::span<const std::uint8_t> payload);
    // The next complete text message or the server's close; answers pings and the close.
    boost::asio::awaitable<Result<Incoming>> next();
    // A close frame with code 1000, then shutdown of the stream; errors are ignored.
    boost::asio::awaitable<void> close();

private:
    struct State;
    explicit WebSocket(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace lodra::remote::ws
