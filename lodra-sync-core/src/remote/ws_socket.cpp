// The WebSocket connection over a TCP or TLS stream.
#include "lodra/core/remote/ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace lodra::remote::ws {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completion token that yields the error code with the results instead of throwing, so failures
// become Result errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A host name usable as a TLS server name: dot-separated labels of letters, digits, "-" and
// "_", each 1 to 63 bytes, not starting or ending with "-", at most 253 bytes in all.
bool valid_dns_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        // With no further dot, the substr takes the rest of the string as the last label. For
        // example, "a..b" fails on the empty middle label.
        std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Adapts either a plain TCP socket or a TLS stream over one to the Io interface, so WebSocket
// works the same on both.
template <class Stream>
class StreamIo final : public Io {
public:
    explicit StreamIo(Stream s) : s_(std::move(s)) {}
    // TLS over the socket; the stream keeps the context it was made from.
    StreamIo(tcp::socket sock, asio::ssl::context ctx) : ctx_(std::move(ctx)), s_(std::move(sock), *ctx_) {}

    Stream& stream() { return s_; }

    asio::awaitable<Expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf) override {
        // Returns whatever arrives, at most the size of buf.
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) co_return unexpected(std::error_code(ec));
        co_return n;
    }

    asio::awaitable<Expected<void, std::error_code>> write_all(std::span<const std::uint8_t> buf) override {
        // async_write keeps writing until the whole buffer is sent or an error occurs.
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), kTuple);
        (void)n;
        if (ec) co_return unexpected(std::error_code(ec));
        co_return Expected<void, std::error_code>{};
    }

    asio::awaitable<void> shutdown() override {
        boost::system::error_code ec;
        // A plain TCP socket has no TLS close step.
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            // Send close_notify, but do not wait long for a peer that never answers it.
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(s_.get_executor(), std::chrono::seconds(1));
            auto notify = s_.async_shutdown(kTuple);
            auto give_up = timer.async_wait(kTuple);
            // With ||, whichever of the two finishes first cancels the other. The result is
            // ignored, since the TCP shutdown follows either way.
            co_await (std::move(notify) || std::move(give_up));
        }
        // Both directions are shut down, and any error is ignored.
        s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    // Set only for TLS. It is declared before s_, so it is built before the stream that uses it
    // and destroyed after it.
    std::optional<asio::ssl::context> ctx_;
    Stream s_;
};

using TlsStream = asio::ssl::stream<tcp::socket>;

}  // namespace

// Holds everything one open connection needs.
struct WebSocket::State {
    std::unique_ptr<Io> io;
    RandomSource random;
    FrameReader reader;
    std::array<std::uint8_t, 4096> buf{};  // also the piece buffer of skipped binary data
    // buf[pos, len) is data already read but not yet fed to the reader. It is left over when feed
    // returns an event in the middle of a read.
    std::size_t pos = 0;
    std::size_t len = 0;
};

WebSocket::WebSocket(std::unique_ptr<State> s) : s_(std::move(s)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<Result<WebSocket>> WebSocket::connect(ServerUrl server, tls::Config tls, std::string path,
                                                     RandomSource random) {
    auto ex = co_await asio::this_coro::executor;
    std::string host = server.host;
    // Brackets around an IPv6 literal are removed for resolving and the TLS name checks, so
    // "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code not_ip;
    (void)asio::ip::make_address(host, not_ip);
    const bool is_ip = !not_ip;
    if (server.https && !is_ip && !valid_dns_name(host))
        co_return unexpected(Error::invalid("invalid TLS server name"));

    tcp::resolver resolver(ex);
    const std::string service = std::to_string(server.port);
    // numeric_service: the port is already a number, so no service-name lookup takes place.
    auto [rec, results] = co_await resolver.async_resolve(host, service, asio::ip::resolver_base::numeric_service,
                                                          kTuple);
    if (rec) co_return unexpected(Error::network(fmt::format("websocket connect: {}", rec.message())));
    if (results.empty())
        co_return unexpected(Error::network("websocket connect: could not resolve to any address"));

    tcp::socket sock(ex);
    boost::system::error_code last;
    bool connected = false;
    // Each resolved endpoint is tried in order, and the socket is closed before each attempt. If
    // all fail, the last error is reported.
    for (const auto& entry : results) {
        boost::system::error_code ignored;
        sock.close(ignored);
        auto [cec] = co_await sock.async_connect(entry.endpoint(), kTuple);
        if (!cec) {
            connected = true;
            break;
        }
        last = cec;
    }
    if (!connected) co_return unexpected(Error::network(fmt::format("websocket connect: {}", last.message())));
    {
        boost::system::error_code ignored;
        // Nagle is turned off so small frames go out at once; a failure to set it is ignored.
        sock.set_option(tcp::no_delay(true), ignored);
    }

    std::unique_ptr<Io> io;
    if (server.https) {
        std::optional<asio::ssl::context> ctx;
        try {
            // The asio context constructor throws on failure, so the error is caught here and
            // returned as a Result.
            ctx.emplace(asio::ssl::context::tls_client);
        } catch (const boost::system::system_error& e) {
            co_return unexpected(Error::network(fmt::format("tls: {}", e.code().message())));
        }
        // Applies versions, trust and ALPN from the config to this connection's own context.
        LODRA_CO_TRY(tls.apply(ctx->native_handle()));
        // The socket and the context move into StreamIo, which keeps the context for as long as
        // the stream exists.
        auto tio = std::make_unique<StreamIo<TlsStream>>(std::move(sock), std::move(*ctx));
        SSL* ssl = tio->stream().native_handle();
        // Name checks happen inside OpenSSL's chain verification; SNI only for DNS names.
        bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                           : SSL_set1_host(ssl, host.c_str()) == 1 &&
                                 SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        // A failed name setup refuses the connection before any TLS bytes are sent.
        if (!named) co_return unexpected(Error::invalid("invalid TLS server name"));
        auto [hec] = co_await tio->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) co_return unexpected(Error::network(fmt::format("websocket tls: {}", hec.message())));
        io = std::move(tio);
    } else {
        io = std::make_unique<StreamIo<tcp::socket>>(std::move(sock));
    }

    // The Host header uses the original server.host, which keeps the brackets of an IPv6 literal.
    const std::string host_hdr = host_header(server.host, server.port, server.https);
    auto ws = co_await handshake(std::move(io), path, host_hdr, std::move(random));
    co_return std::move(ws);
}

asio::awaitable<Result<WebSocket>> WebSocket::handshake(std::unique_ptr<Io> io, std::string_view path,
                                                       std::string_view host, RandomSource random) {
    std::array<std::uint8_t, 16> key_bytes{};
    // 16 random bytes give a 24-character base64 key.
    LODRA_CO_TRY(random(key_bytes));
    const std::string key = base64(key_bytes);
    const std::string request = handshake_request(path, host, key);
    auto wrote = co_await io->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!wrote) co_return unexpected(net(wrote.error()));

    // One byte at a time: whatever follows the blank line belongs to the first frame.
    HandshakeReader reader;
    std::uint8_t byte = 0;
    for (;;) {
        LODRA_CO_TRY(reader.check_room());
        auto got = co_await io->read_some(std::span(&byte, 1));
        if (!got) co_return unexpected(net(got.error()));
        if (reader.push(static_cast<char>(byte))) break;
    }
    LODRA_CO_TRY(check_handshake_response(reader.block(), key));

    // Because the response was read byte by byte, no frame byte has been consumed yet, so the
    // reader and buffer start empty.
    auto state = std::make_unique<State>();
    state->io = std::move(io);
    state->random = std::move(random);
    co_return WebSocket(std::move(state));
}

asio::awaitable<Result<void>> WebSocket::send_text(std::string_view text) {
    auto r = co_await write_frame(Opcode::Text,
                                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return r;
}

asio::awaitable<Result<void>> WebSocket::write_frame(Opcode op, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 4> mask{};
    // Every frame gets a fresh random mask; a failing random source fails the send.
    LODRA_CO_TRY(s_->random(mask));
    const std::vector<std::uint8_t> frame = encode_frame(op, payload, mask);
    auto wrote = co_await s_->io->write_all(frame);
    if (!wrote) co_return unexpected(net(wrote.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<Incoming>> WebSocket::next() {
    State& s = *s_;
    for (;;) {
        // The buffer is refilled only when it is fully consumed. Otherwise a second event already
        // in it is served without a read.
        if (s.pos == s.len) {
            auto got = co_await s.io->read_some(s.buf);
            if (!got) co_return unexpected(net(got.error()));
            s.pos = 0;
            s.len = *got;
        }
        std::span<const std::uint8_t> in(s.buf.data() + s.pos, s.len - s.pos);
        auto ev = s.reader.feed(in);
        // The unused part of in gives the new position. For example, len 100 and pos 0 with 60
        // bytes left gives pos 40.
        s.pos = s.len - in.size();
        if (!ev) co_return unexpected(std::move(ev).error());

        if (auto* text = std::get_if<Text>(&*ev)) co_return Incoming{std::move(*text)};
        if (auto* c = std::get_if<FrameReader::CloseFrame>(&*ev)) {
            const std::array<std::uint8_t, 2> code{static_cast<std::uint8_t>(c->code >> 8),
                                                   static_cast<std::uint8_t>(c->code)};
            // The close reply echoes the server's code, or carries an empty payload if the server
            // sent none.
            std::span<const std::uint8_t> reply(code.data(), c->has_code ? 2 : 0);
            auto replied = co_await write_frame(Opcode::Close, reply);
            (void)replied;  // the connection ends either way
            co_return Incoming{Close{c->code}};
        }
        // A ping is answered with a pong carrying the same payload, and the loop keeps reading.
        // Pongs and binary data yield nothing and are read past.
        if (auto* ping = std::get_if<FrameReader::Ping>(&*ev)) {
            auto ponged = co_await write_frame(
                Opcode::Pong,
                std::span(reinterpret_cast<const std::uint8_t*>(ping->payload.data()), ping->payload.size()));
            // A failed pong ends next with that error.
            if (!ponged) co_return unexpected(std::move(ponged).error());
        }
    }
}

asio::awaitable<void> WebSocket::close() {
    static constexpr std::array<std::uint8_t, 2> kNormal{0x03, 0xE8};  // 1000
    // The send result is ignored, so the stream is shut down even if the close frame could not be
    // written.
    auto wrote = co_await write_frame(Opcode::Close, kNormal);
    (void)wrote;
    co_await s_->io->shutdown();
}

}  // namespace lodra::remote::ws
