/*
 * Serves a WebSocket push endpoint. serve writes the handshake answer itself, then runs a reader
 * and a writer coroutine for the connection on one strand: the reader decodes masked client
 * frames, answers pings and closes, and takes the first complete text message as the auth message
 * checked against Model tokens. Publishing methods called from other threads snapshot the open
 * connections under mutex_ and post work to each strand, where frames are queued in outbox and the
 * wake timer is cancelled. Every accepted socket also gets a Connection record in seen_, which
 * callers can read or wait on through cv_. Queued PushScripts shape the next connections: refusal,
 * a wrong accept key, silence after auth, extra frames or a scheduled close.
 */
#include "lodra/devserver/push.hpp"

#include <array>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "lodra/core/remote/ws.hpp"

namespace lodra::devserver {

namespace asio = boost::asio;
namespace ws = lodra::remote::ws;
using asio::ip::tcp;

namespace {

// 1 << 20 bytes, a 1 MiB limit on a client frame's payload.
constexpr std::size_t kMaxClientFrame = 1 << 20;

std::string close_payload(std::uint16_t code) {
    // The code is written big-endian in two bytes: 1002 becomes 0x03 0xEA.
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace

// Builds an unmasked server frame: a FIN/RSV/opcode byte, then the length as 7 bits, or 126 plus
// 16 bits, or 127 plus 64 bits, big-endian; a 200-byte payload gets the header bytes 0x7E 0x00
// 0xC8.
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool fin, std::uint8_t extra_bits) {
    std::string f;
    // extra_bits and opcode are OR-ed in unmasked, so the caller must keep them within their bit
    // ranges.
    f += static_cast<char>((fin ? 0x80 : 0) | extra_bits | opcode);
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(127);
        for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
    }
    f.append(payload);
    return f;
}

// One connection. Its coroutines run on `strand`; other threads reach it only by posting there.
struct PushHub::Conn {
    struct Out {
        std::string bytes;
        bool then_close = false;  // close the socket after writing
    };

    // The wake timer is bound to the strand, so its cancel and wait run there like the rest of the
    // connection.
    Conn(tcp::socket s, asio::strand<asio::any_io_executor> st, std::size_t i)
        : sock(std::move(s)), strand(st), wake(st), index(i) {}

    tcp::socket sock;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;  // cancelled to wake the writer
    // Set at the handshake; seen_ is only appended to, so the index stays valid.
    std::size_t index;        // into seen_
    std::deque<Out> outbox;
    bool reading_done = false;
    bool close_sent = false;
    bool authenticated = false;
    std::string token;  // the device token of an authenticated connection

    // Must run on the strand. The writer empties the whole outbox before waiting, so a cancel that
    // finds no wait in progress loses nothing.
    void send(std::string bytes, bool then_close = false) {
        outbox.push_back({std::move(bytes), then_close});
        wake.cancel();
    }
    void send_close(std::uint16_t code) {
        // close_sent allows one close frame per connection and also stops later publishes and
        // pings from queuing frames.
        if (close_sent) return;
        close_sent = true;
        send(websocket_frame(8, close_payload(code)));
    }
};

PushHub::~PushHub() = default;

void PushHub::script(std::vector<PushScript> scripts) {
    std::lock_guard lock(mutex_);
    for (auto& s : scripts) scripts_.push_back(std::move(s));
}

// Expired entries are pruned and live ones copied under the lock; the posts happen after it is
// released, and each posted task keeps its connection alive through the shared_ptr it captures.
void PushHub::for_open(const std::function<void(Conn&)>& f) {
    std::vector<std::shared_ptr<Conn>> live;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(open_, [](const auto& w) { return w.expired(); });
        for (auto& w : open_)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) asio::post(c->strand, [c, f] { f(*c); });
}

void PushHub::publish(const std::string& text) {
    for_open([text](Conn& c) {
        // Only authenticated connections that have not started closing get published messages.
        if (c.authenticated && !c.close_sent) c.send(websocket_frame(1, text));
    });
}

void PushHub::publish_json(const boost::json::object& message) { publish(boost::json::serialize(message)); }

void PushHub::space_changed(std::string_view space_id, std::uint64_t seq) {
    publish_json({{"type", "space_changed"}, {"space_id", space_id}, {"seq", seq}});
}

void PushHub::space_added(std::string_view space_id) {
    publish_json({{"type", "space_added"}, {"space_id", space_id}});
}

void PushHub::space_removed(std::string_view space_id) {
    publish_json({{"type", "space_removed"}, {"space_id", space_id}});
}

void PushHub::membership_changed(std::string_view space_id, std::string_view permission) {
    publish_json({{"type", "membership_changed"}, {"space_id", space_id}, {"permission", permission}});
}

void PushHub::device_revoked(const std::string& token) {
    for_open([token](Conn& c) {
        // Goes only to connections that authenticated with exactly this token.
        if (c.authenticated && !c.close_sent && c.token == token) c.send(websocket_frame(1, R"({"type":"device_revoked"})"));
    });
}

// Raw bytes are sent as given, also to connections that have not authenticated.
void PushHub::send_raw(const std::string& bytes) {
    for_open([bytes](Conn& c) {
        if (!c.close_sent) c.send(bytes);
    });
}

void PushHub::ping(const std::string& payload) {
    for_open([payload](Conn& c) {
        if (c.authenticated && !c.close_sent) c.send(websocket_frame(9, payload));
    });
}

// send_close ignores connections that already sent a close, so repeated calls do not duplicate
// frames.
void PushHub::close_all(std::uint16_t code) {
    for_open([code](Conn& c) { c.send_close(code); });
}

// Marks the connection closed without sending a close frame, then queues an empty entry that makes
// the writer shut the socket, so the peer sees the connection drop without a close handshake.
void PushHub::drop_all() {
    for_open([](Conn& c) {
        c.close_sent = true;
        c.send({}, true);
    });
}

std::vector<PushHub::Connection> PushHub::connections() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool PushHub::wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is evaluated under mutex_ on each notification from record or finish; false
    // means the limit passed while it still failed.
    return cv_.wait_for(lock, limit, [&] { return pred(seen_); });
}

asio::awaitable<void> PushHub::serve(tcp::socket sock, const Request& req, std::string early) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;

    PushScript plan;
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        // Connections take scripts in the order they were queued; without one, the default
        // PushScript applies.
        if (!scripts_.empty()) {
            plan = std::move(scripts_.front());
            scripts_.erase(scripts_.begin());
        }
        // The record is added before the handshake is answered, so refused handshakes also appear
        // in connections().
        index = seen_.size();
        seen_.emplace_back().host = req.header("Host").value_or("");
    }
    auto finish = [&](std::string error = {}) {
        std::lock_guard lock(mutex_);
        seen_[index].ended = true;
        // Only the first protocol error is kept.
        if (!error.empty() && seen_[index].protocol_error.empty()) seen_[index].protocol_error = std::move(error);
        cv_.notify_all();
    };

    auto key = req.header("Sec-WebSocket-Key");
    auto version = req.header("Sec-WebSocket-Version");
    std::string answer;
    // Refuse answers 403; a missing key or a version other than "13" answers 400; otherwise 101
    // with the accept key, which BadAccept computes from the key plus "x" so it does not match the
    // client's key.
    if (plan.handshake == PushScript::Handshake::Refuse) {
        answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (!key || version != "13") {
        answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        std::string accept = ws::accept_key(*key);
        if (plan.handshake == PushScript::Handshake::BadAccept) accept = ws::accept_key(*key + "x");
        answer = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n",
            accept);
    }
    co_await asio::async_write(sock, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    // After a non-101 answer or a failed write the socket is shut and the record marked ended
    // without an error.
    if (ec || answer.rfind("HTTP/1.1 101", 0) != 0) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        finish();
        co_return;
    }

    // From here on all connection state is touched only on this strand.
    auto strand = asio::make_strand(sock.get_executor());
    auto conn = std::make_shared<Conn>(std::move(sock), strand, index);
    {
        std::lock_guard lock(mutex_);
        // Registered only after a 101, so publishing never reaches a refused handshake.
        open_.push_back(conn);
    }

    auto writer = [this, conn]() -> asio::awaitable<void> {
        Conn& c = *conn;
        for (;;) {
            while (!c.outbox.empty()) {
                // The entry is taken off the queue before writing, so frames queued during the
                // write go after it.
                Conn::Out out = std::move(c.outbox.front());
                c.outbox.pop_front();
                boost::system::error_code wec;
                // An empty entry, as queued by drop_all and fail, writes nothing and exists only
                // to close the socket.
                if (!out.bytes.empty())
                    co_await asio::async_write(c.sock, asio::buffer(out.bytes),
                                               asio::redirect_error(asio::use_awaitable, wec));
                // A write error or a then_close entry shuts and closes the socket and discards
                // what is still queued; later entries then fail to write and are discarded the
                // same way.
                if (wec || out.then_close) {
                    c.sock.shutdown(tcp::socket::shutdown_both, wec);
                    c.sock.close(wec);
                    c.outbox.clear();
                }
            }
            // The writer ends only once the reader has ended and the queue is empty.
            if (c.reading_done) co_return;
            // The timer never expires on its own; only a cancel from send or from the reader's end
            // completes the wait, and its error is ignored.
            c.wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code wec;
            co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, wec));
        }
    };

    // Returns the protocol error text, or an empty string when the socket read fails or ends.
    auto reader = [this, conn, plan, early = std::move(early)]() mutable -> asio::awaitable<std::string> {
        Conn& c = *conn;
        boost::system::error_code rec;
        auto read_exact = [&](std::size_t n) -> asio::awaitable<std::optional<std::string>> {
            // Bytes already read past the HTTP request are consumed first: with 3 bytes in
            // `early`, read_exact(2) takes 2 of them and the next read_exact(4) takes 1 and reads
            // 3 from the socket.
            std::string out = early.substr(0, n);
            early.erase(0, out.size());
            if (out.size() < n) {
                std::size_t have = out.size();
                out.resize(n);
                co_await asio::async_read(c.sock, asio::buffer(out.data() + have, n - have),
                                          asio::redirect_error(asio::use_awaitable, rec));
                if (rec) co_return std::nullopt;
            }
            co_return out;
        };
        auto record = [&](auto&& f) {
            std::lock_guard lock(mutex_);
            f(seen_[c.index]);
            cv_.notify_all();
        };
        // Queues a close frame if none was sent, then an entry that closes the socket, and returns
        // `why` for the reader to co_return.
        auto fail = [&](std::string why, std::uint16_t code) {
            c.send_close(code);
            c.send({}, true);
            return why;
        };

        std::string message;
        bool got_auth = false;
        for (;;) {
            auto head = co_await read_exact(2);
            if (!head) co_return std::string{};
            const auto b0 = static_cast<unsigned char>((*head)[0]);
            const auto b1 = static_cast<unsigned char>((*head)[1]);
            const bool fin = b0 & 0x80;
            const unsigned op = b0 & 0x0F;
            // Any RSV bit is refused with 1002, since no extension is negotiated.
            if (b0 & 0x70) co_return fail("reserved bits", 1002);
            // Frames from the client must be masked; an unmasked one is refused with 1002.
            if (!(b1 & 0x80)) co_return fail("unmasked client frame", 1002);
            std::uint64_t len = b1 & 0x7F;
            // Length 126 means a 2-byte length follows, 127 an 8-byte one, both big-endian: 0x01
            // 0x00 gives 256.
            if (len >= 126) {
                auto ext = co_await read_exact(len == 126 ? 2 : 8);
                if (!ext) co_return std::string{};
                len = 0;
                for (char ch : *ext) len = (len << 8) | static_cast<unsigned char>(ch);
            }
            // Checked before the mask and payload are read, so an oversized length is never
            // allocated.
            if (len > kMaxClientFrame) co_return fail("client frame too large", 1009);
            auto mask = co_await read_exact(4);
            if (!mask) co_return std::string{};
            auto payload = co_await read_exact(static_cast<std::size_t>(len));
            if (!payload) co_return std::string{};
            // The 4-byte mask is applied cyclically: payload byte i is XOR-ed with mask byte i %
            // 4.
            for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*mask)[i % 4];

            if (op == 8) {
                // 1005 is recorded when the close frame carries no code.
                std::uint16_t code = 1005;
                if (payload->size() >= 2)
                    code = static_cast<std::uint16_t>((static_cast<unsigned char>((*payload)[0]) << 8) |
                                                      static_cast<unsigned char>((*payload)[1]));
                record([&](Connection& s) { s.closes.push_back(code); });
                if (!c.close_sent) {
                    c.close_sent = true;
                    // The reply echoes only the first two payload bytes, or is empty when the
                    // client's close had none.
                    c.send(websocket_frame(8, payload->substr(0, 2)));
                }
                // Keep reading: a client may send a second close before it shuts down.
                continue;
            }
            if (op == 9) {
                // Pings get a pong with the same payload, also before authentication.
                if (!c.close_sent) c.send(websocket_frame(10, *payload));
                continue;
            }
            if (op == 10) {
                record([&](Connection& s) { s.pongs.push_back(*payload); });
                continue;
            }
            // Binary frames are skipped and do not touch the message being assembled.
            if (op == 2) continue;
            // A text frame starts a new message and continuation frames append to it; control
            // frames in between leave it alone.
            if (op == 1) message = std::move(*payload);
            else if (op == 0) message += *payload;
            else co_return fail("unexpected opcode", 1002);
            if (!fin) continue;

            record([&](Connection& s) { s.texts.push_back(message); });
            // Only the first complete text message is treated as auth; later ones are only
            // recorded.
            if (got_auth) continue;
            got_auth = true;
            // A silent script answers nothing, and the connection stays unauthenticated.
            if (plan.silent) continue;

            Model::TokenStatus state = Model::TokenStatus::Unknown;
            boost::system::error_code jec;
            auto doc = boost::json::parse(message, jec);
            if (!jec && doc.is_object()) {
                const auto& o = doc.as_object();
                const auto* type = o.if_contains("type");
                const auto* token = o.if_contains("token");
                // Only an object with a string "type" equal to "auth" and a string "token" is
                // looked up; any other message leaves the status Unknown and ends in 4401.
                if (type && type->is_string() && *type == "auth" && token && token->is_string()) {
                    c.token = std::string(token->as_string());
                    state = model_.token_status(c.token);
                }
            }
            // A revoked token gets close code 4403, any other failure 4401; the reader keeps going
            // so the client's close reply is still read and recorded.
            if (state == Model::TokenStatus::Revoked) {
                c.send_close(4403);
                continue;
            }
            if (state != Model::TokenStatus::Valid) {
                c.send_close(4401);
                continue;
            }
            c.authenticated = true;
            record([&](Connection& s) { s.authenticated = true; });
            // auth_ok, then the script's raw frames, then its optional close are queued in that
            // order.
            c.send(websocket_frame(1, R"({"type":"auth_ok"})"));
            for (auto& raw : plan.raw_after_auth) c.send(raw);
            if (plan.close_after) c.send_close(*plan.close_after);
        }
    };

    // Reader and writer run side by side on the strand; the writer drains what is queued
    // once the reader has ended.
    std::string why;
    co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto read_all = [&]() -> asio::awaitable<void> {
                why = co_await reader();
                // reading_done is set before the cancel so the woken writer drains the queue and
                // then exits instead of waiting again.
                conn->reading_done = true;
                conn->wake.cancel();
            };
            auto reading = read_all();
            auto writing = writer();
            co_await (std::move(reading) && std::move(writing));
        },
        asio::use_awaitable);
    {
        boost::system::error_code ignored;
        // The socket is closed only after both coroutines have finished, with errors ignored, and
        // the record is then marked ended with the reader's reason.
        conn->sock.close(ignored);
    }
    finish(std::move(why));
}

}  // namespace lodra::devserver
