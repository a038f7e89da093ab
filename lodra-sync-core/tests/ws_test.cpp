/*
 * Tests the WebSocket client in three layers: the codec helpers (base64, accept key, Host header,
 * handshake request and response check, frame encoding); FrameReader fed pieces of bytes without
 * any I/O; and WebSocket driven over FakeIo, whose input is scripted and whose output is recorded.
 * Server frames come from the devserver's websocket_frame, and client output is decoded with
 * client_frames. counting_random makes the handshake key and the masks predictable, which is what
 * lets first_key and ok_response build the exact reply the client will accept.
 */
#include "lodra/core/remote/ws.hpp"
#include "coro_run.hpp"
#include "lodra/devserver/push.hpp"
#include "ws_client_frames.hpp"

#include <gtest/gtest.h>


#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lodra::remote::ws {
namespace {
namespace asio = boost::asio;
using test::client_frames;
using devserver::websocket_frame;

using test::run;

// Views the string's bytes as unsigned without copying them; the span is valid only while s's
// storage lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An in-memory stream: the server's bytes are scripted, the client's are recorded.
struct FakeIo final : Io {
    // The state sits behind a shared_ptr so the test keeps access to it after the FakeIo itself
    // has been moved into the WebSocket.
    struct Shared {
        std::string input;
        std::size_t pos = 0;
        std::string output;
        bool shut = false;
    };
    std::shared_ptr<Shared> s = std::make_shared<Shared>();

    asio::awaitable<Expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf) override {
        // Reaching the end of the scripted input reads as a connection reset, which is how tests
        // make the stream end.
        if (s->pos == s->input.size()) co_return unexpected(std::make_error_code(std::errc::connection_reset));
        // Each read hands out at most what the buffer holds, so a client that reads in small
        // pieces sees the input split across calls.
        std::size_t n = std::min(buf.size(), s->input.size() - s->pos);
        std::memcpy(buf.data(), s->input.data() + s->pos, n);
        s->pos += n;
        co_return n;
    }
    // Writes always succeed and are appended to output, so the test can decode everything the
    // client sent.
    asio::awaitable<Expected<void, std::error_code>> write_all(std::span<const std::uint8_t> buf) override {
        s->output.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        co_return Expected<void, std::error_code>{};
    }
    asio::awaitable<void> shutdown() override {
        s->shut = true;
        co_return;
    }
};

// Deterministic "random" bytes, so masks and keys are known; every call differs.
RandomSource counting_random() {
    // All copies of the callable share one counter, which keeps counting across calls and wraps
    // after 255: the first 16 bytes requested are 1..16, and the next start at 17, so each mask
    // differs from the last.
    auto n = std::make_shared<std::uint8_t>(0);
    return [n](std::span<std::uint8_t> out) -> Result<void> {
        for (auto& b : out) b = ++*n;
        return {};
    };
}

// Builds a minimal 101 reply whose accept value matches key; extra adds header lines before the
// blank line that ends the header block.
std::string ok_response(std::string_view key, std::string_view extra = {}) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n" + std::string(extra) + "\r\n";
}

// The key the client sends first with counting_random: bytes 1..16.
std::string first_key() {
    std::array<std::uint8_t, 16> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return base64(k);
}

struct Opened {
    std::shared_ptr<FakeIo::Shared> io;
    Result<WebSocket> ws;
};

// Handshake over a fake stream whose input is the response followed by `frames`.
Opened open(std::string frames, std::string response = ok_response(first_key())) {
    auto io = std::make_unique<FakeIo>();
    // The shared state is taken before the FakeIo is moved into the handshake, so the output stays
    // readable afterwards.
    auto shared = io->s;
    shared->input = response + frames;
    auto ws = run(WebSocket::handshake(std::move(io), "/api/v1/events", "example.com", counting_random()));
    // find locates the end of the request header and + 4 skips the CRLF CRLF, so output then holds
    // only the frames written after the handshake.
    shared->output.erase(0, shared->output.find("\r\n\r\n") + 4);  // keep only frames
    return {shared, std::move(ws)};
}

TEST(WsCodec, Base64FollowsRfc4648) {
    // Beyond the standard vectors from the empty string to "foobar", the last case uses bytes
    // above 0x7F, which shows they are treated as unsigned and that "/" is in the alphabet.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (auto [in, out] : cases) EXPECT_EQ(base64(bytes(in)), out) << in;
}

// Uses the key and the accept value from the handshake example in RFC 6455.
TEST(WsCodec, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The default port is 443 with TLS and 80 without; any other pairing keeps the port, and IPv6
// literals stay bracketed.
TEST(WsCodec, HostHeaderDropsOnlyTheDefaultPort) {
    EXPECT_EQ(host_header("example.com", 443, true), "example.com");
    EXPECT_EQ(host_header("example.com", 8443, true), "example.com:8443");
    EXPECT_EQ(host_header("example.com", 443, false), "example.com:443");
    EXPECT_EQ(host_header("[::1]", 80, false), "[::1]");
    EXPECT_EQ(host_header("[::1]", 8080, false), "[::1]:8080");
}

// Header order and the CRLF line ends are compared byte for byte, down to the empty line that ends
// the block.
TEST(WsCodec, HandshakeRequestIsExact) {
    EXPECT_EQ(handshake_request("/api/v1/events", "h:8443", "a2V5"),
              "GET /api/v1/events HTTP/1.1\r\nHost: h:8443\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// The accepted blocks show that header names match whatever their case, that spaces and tabs
// around the value are trimmed, and that a wrong earlier duplicate does not reject a later correct
// one. A non-101 status, including one shifted by an extra space, reports the status line as a
// network error; a missing, shortened or misnamed accept header is a protocol error.
TEST(WsCodec, HandshakeResponseChecks) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string acc = accept_key(key);
    struct Case {
        std::string block;
        std::string error;  // empty: accepted
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acc + "\r\n\r\n", ""},
        {"HTTP/1.1 101 OK\r\nsec-websocket-ACCEPT:  \t" + acc + " \r\n\r\n", ""},
        {"HTTP/1.1 101 OK\r\nX: y\r\nSec-WebSocket-Accept: x\r\nSec-WebSocket-Accept: " + acc + "\r\n\r\n", ""},
        {"HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: " + acc + "\r\n\r\n",
         "network: websocket upgrade refused: HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1  101 OK\r\n\r\n", "network: websocket upgrade refused: HTTP/1.1  101 OK"},
        {"HTTP/1.1 101 OK\r\n\r\n", "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + acc.substr(1) + "\r\n\r\n",
         "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
        {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accepted: " + acc + "\r\n\r\n",
         "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
    };
    for (const auto& c : cases) {
        auto r = check_handshake_response(c.block, key);
        // An empty error string marks a block that must be accepted; otherwise the exact display
        // text is compared.
        if (c.error.empty()) EXPECT_TRUE(r) << c.block;
        else {
            ASSERT_FALSE(r) << c.block;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

// Each length sits at a boundary of a length form: 125 is the largest inline length, 126 and 65535
// are the ends of the 16-bit form, and 65536 is the first 64-bit length, written as 0xFF (mask bit
// plus 127) followed by 00 00 00 00 00 01 00 00.
TEST(WsCodec, EncodeFrameLengthForms) {
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    struct Case {
        std::size_t len;
        std::vector<std::uint8_t> head;
    } cases[] = {
        {0, {0x81, 0x80}},
        {125, {0x81, 0x80 | 125}},
        {126, {0x81, 0xFE, 0x00, 126}},
        {65535, {0x81, 0xFE, 0xFF, 0xFF}},
        {65536, {0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> payload(c.len, 0xAA);
        auto f = encode_frame(Opcode::Text, payload, mask);
        // A frame is its header plus four mask bytes plus the payload; the mask must follow the
        // header unchanged, and the decoded payload must match, which shows the masking
        // round-trips.
        ASSERT_EQ(f.size(), c.head.size() + 4 + c.len);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.begin())) << c.len;
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), f.begin() + static_cast<long>(c.head.size())));
        auto decoded = client_frames(std::string(f.begin(), f.end()));
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].payload, std::string(c.len, '\xAA'));
    }
}

// ---------------------------------------------------------------------------------------------
// Frame reader, without I/O

struct ReadResult {
    std::vector<FrameReader::Event> events;
    std::string error;  // display text of the failure, empty when none
};

// Feeds the input in pieces of `step` bytes, collecting events until the input ends or fails.
ReadResult read_all(std::string_view input, std::size_t step) {
    FrameReader r;
    ReadResult out;
    std::span<const std::uint8_t> all = bytes(input);
    while (!all.empty()) {
        auto piece = all.subspan(0, std::min(step, all.size()));
        all = all.subspan(piece.size());
        // One piece may hold several frames or none that is complete; the loop ends only because
        // feed advances piece past the bytes it consumed.
        while (!piece.empty()) {
            auto ev = r.feed(piece);
            // The first failure stops reading, so no event after an error is ever collected.
            if (!ev) {
                out.error = ev.error().to_string();
                return out;
            }
            // monostate means the bytes fed so far completed no event; only real events are kept.
            if (!std::holds_alternative<std::monostate>(*ev)) out.events.push_back(std::move(*ev));
        }
    }
    return out;
}

// Every case must fail with its exact message and produce no event before that, whether fed one
// byte at a time or in 4096-byte pieces.
TEST(WsFrameReader, FailuresOfThePart) {
    // Two 30000-byte fragments fit under the 65536-byte message limit shown in the next test, but
    // three do not.
    const std::string big(30000, 'x');
    // In the masked case, 0x81 0x81 is a final text frame whose length byte has the mask bit set
    // with length 1, followed by four mask bytes and one payload byte. The 16 MiB case follows a
    // non-final binary frame with an unmasked continuation header whose 64-bit length
    // 0x0000000001000001 is one byte over 16 MiB, so even a discarded binary message has a
    // per-frame limit. C0 AF is an overlong encoding, and E2 82 is a three-byte sequence that
    // stops before its last fragment ends.
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    } cases[] = {
        {"reserved bit", websocket_frame(1, "a", true, 0x40), "protocol: websocket: reserved bits set"},
        {"masked", std::string("\x81\x81" "abcd" "a", 7), "protocol: websocket: server frames must not be masked"},
        {"ping too long", websocket_frame(9, std::string(126, 'p')), "protocol: websocket: illegal control frame"},
        {"ping without fin", websocket_frame(9, "p", false), "protocol: websocket: illegal control frame"},
        {"continuation outside", websocket_frame(0, "a"), "protocol: websocket: unexpected opcode"},
        {"text inside text", websocket_frame(1, "a", false) + websocket_frame(1, "b"),
         "protocol: websocket: unexpected opcode"},
        {"binary inside text", websocket_frame(1, "a", false) + websocket_frame(2, "b"),
         "protocol: websocket: unexpected opcode"},
        {"opcode 3", websocket_frame(3, ""), "protocol: websocket: unexpected opcode"},
        {"opcode 11", websocket_frame(11, ""), "protocol: websocket: unexpected opcode"},
        {"three fragments too large",
         websocket_frame(1, big, false) + websocket_frame(0, big, false) + websocket_frame(0, big),
         "protocol: websocket: message too large"},
        {"single frame too large", websocket_frame(1, std::string(65537, 'x')),
         "protocol: websocket: message too large"},
        {"binary too large", websocket_frame(2, std::string(65537, 'x')),
         "protocol: websocket: message too large"},
        {"not utf-8", websocket_frame(1, "a\xC0\xAF"), "protocol: websocket: text frame is not UTF-8"},
        {"surrogate", websocket_frame(1, "\xED\xA0\x80"), "protocol: websocket: text frame is not UTF-8"},
        {"cut sequence across fragments", websocket_frame(1, "\xE2\x82", false) + websocket_frame(0, ""),
         "protocol: websocket: text frame is not UTF-8"},
        {"discarded frame above 16 MiB",
         websocket_frame(2, "b", false) + std::string("\x80\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10),
         "protocol: websocket: message too large"},
        {"text inside a discarded binary", websocket_frame(2, "b", false) + websocket_frame(1, "t"),
         "protocol: websocket: unexpected opcode"},
        {"masked fragment of a discarded binary", websocket_frame(2, "b", false) + std::string("\x80\x81" "abcd" "a", 7),
         "protocol: websocket: server frames must not be masked"},
    };
    for (const auto& c : cases) {
        // Both splits must give the same result, so the outcome may not depend on where read
        // boundaries fall.
        for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
            auto r = read_all(c.input, step);
            EXPECT_EQ(r.error, c.error) << c.name << " step " << step;
            EXPECT_TRUE(r.events.empty()) << c.name;
        }
    }
}

TEST(WsFrameReader, AssemblesMessagesAndSkipsBinary) {
    // The three text fragments add up to exactly 65536 bytes, the largest message accepted, since
    // the failure cases refuse 65537.
    const std::string a(30000, 'a'), b(30000, 'b'), c(5536, 'c');
    const std::string input =
        websocket_frame(1, a, false) + websocket_frame(0, b, false) + websocket_frame(0, c) +  // exactly 65536
        websocket_frame(2, "final binary ignored") +
        websocket_frame(2, "bin1", false) + websocket_frame(0, std::string(70000, 'z'), false) +  // not bound by 64 KiB
        websocket_frame(9, "mid") +                                                      // answered mid-discard
        websocket_frame(0, "end") +
        websocket_frame(1, "he", false) + websocket_frame(10, "pong ignored") + websocket_frame(9, "p2") +
        websocket_frame(0, "llo \xE2\x82\xAC") +
        websocket_frame(8, std::string("\x11\x31" "bye", 5));
    // Binary messages give no event even when fragmented and over 64 KiB; a ping inside a
    // discarded binary or inside a fragmented text is still reported; the pong is dropped; and the
    // close payload's first two bytes, before the reason "bye", give code 4401.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, input.size()}) {
        auto r = read_all(input, step);
        ASSERT_EQ(r.error, "") << step;
        std::vector<FrameReader::Event> want = {
            Text{a + b + c},
            FrameReader::Ping{"mid"},
            FrameReader::Ping{"p2"},
            Text{"hello \xE2\x82\xAC"},
            FrameReader::CloseFrame{4401, true},
        };
        EXPECT_EQ(r.events, want) << step;
    }
}

// Any split of the same bytes gives the same events and the same failure, also for garbage.
TEST(WsFrameReader, SplitsDoNotChangeTheOutcome) {
    // A fixed seed makes the 300 rounds repeatable.
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::uint8_t opcodes[] = {0, 1, 2, 8, 9, 10, 3};
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const std::size_t frames = 1 + pick(6);
        for (std::size_t f = 0; f < frames; ++f) {
            // One payload in four exceeds 125 bytes, which exercises the 16-bit length form; one
            // in ten starts with 0xFF, which makes a text payload invalid UTF-8.
            std::string payload(pick(4) == 0 ? 126 + pick(400) : pick(20), 'a');
            if (pick(10) == 0) payload[0] = '\xff';
            // Opcode 3 and the non-final frames, about a third of all frames, provoke protocol
            // errors in many rounds.
            input += websocket_frame(opcodes[pick(std::size(opcodes))], payload, pick(3) != 0);
        }
        if (round % 3 == 0) {
            // Every third round overwrites eight random positions with random bytes, making
            // garbage that every split must handle the same way.
            for (std::size_t i = 0; i < 8; ++i) input[pick(input.size())] = static_cast<char>(rng());
        }
        // The reference result feeds the whole input at once; each split must match both its
        // events and its error text exactly.
        const ReadResult whole = read_all(input, input.size());
        for (std::size_t step : {std::size_t{1}, 1 + pick(17)}) {
            const ReadResult split = read_all(input, step);
            ASSERT_EQ(split.events, whole.events) << "round " << round << " step " << step;
            ASSERT_EQ(split.error, whole.error) << "round " << round << " step " << step;
        }
    }
}

TEST(WsFrameReader, CloseWithoutCodeReadsAs1005) {
    // A close with no payload is reported as 1005, the code that stands for no status received.
    auto r = read_all(websocket_frame(8, ""), 4096);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], FrameReader::Event(FrameReader::CloseFrame{1005, false}));
}

// ---------------------------------------------------------------------------------------------
// WebSocket over an in-memory stream

TEST(WsSocket, HandshakeLeavesTheFirstFrameUnread) {
    // The reply and the first frame arrive in one read, so the handshake must keep the bytes past
    // the header for the first next().
    auto o = open(websocket_frame(1, "first"));
    ASSERT_TRUE(o.ws) << o.ws.error().to_string();
    auto in = run(o.ws->next());
    ASSERT_TRUE(in);
    EXPECT_EQ(std::get<Text>(*in).text, "first");
}

// The whole output must equal the request that handshake_request builds, which shows the key comes
// from the random source and nothing else is written.
TEST(WsSocket, HandshakeSendsKeyFromRandomSource) {
    auto io = std::make_unique<FakeIo>();
    auto shared = io->s;
    shared->input = ok_response(first_key());
    auto ws = run(WebSocket::handshake(std::move(io), "/p", "h", counting_random()));
    ASSERT_TRUE(ws);
    EXPECT_EQ(shared->output, handshake_request("/p", "h", first_key()));
}

TEST(WsSocket, HandshakeFailures) {
    // 8192 bytes of header are the most that can complete; the 8193rd byte is never read.
    std::string at_limit = "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + accept_key(first_key()) + "\r\nX: ";
    // The X header is padded so the block, CRLF CRLF included, is exactly 8192 bytes; the - 4
    // leaves room for those four final bytes.
    at_limit += std::string(8192 - at_limit.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), 8192u);
    EXPECT_TRUE(open("", at_limit).ws);

    std::string over = at_limit;
    // One extra byte before the final CRLF CRLF makes the block 8193 bytes, which must be refused
    // as too large.
    over.insert(over.size() - 4, "x");
    auto o = open("", over);
    ASSERT_FALSE(o.ws);
    EXPECT_EQ(o.ws.error().to_string(), "protocol: websocket handshake response too large");

    // A header that does not end within 9000 bytes is refused for its size, before its 200 status
    // is ever looked at.
    o = open("", "HTTP/1.1 200 OK\r\n" + std::string(9000, 'h'));
    ASSERT_FALSE(o.ws);
    EXPECT_EQ(o.ws.error().to_string(), "protocol: websocket handshake response too large");

    // The input ends inside the header, so the reset from FakeIo must surface as a network error
    // with the websocket prefix.
    o = open("", "HTTP/1.1 101 OK\r\n");  // stream ends inside the header
    ASSERT_FALSE(o.ws);
    EXPECT_TRUE(o.ws.error().is(Error::Kind::Network));
    EXPECT_EQ(o.ws.error().message().rfind("websocket: ", 0), 0u) << o.ws.error().message();

    auto io = std::make_unique<FakeIo>();
    io->s->input = ok_response(first_key());
    // A random source that fails must fail the handshake with an Io error.
    auto failing = [](std::span<std::uint8_t>) -> Result<void> { return unexpected(Error::io_errno(ENOSYS, "getrandom")); };
    auto ws = run(WebSocket::handshake(std::move(io), "/p", "h", failing));
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is(Error::Kind::Io));
}

TEST(WsSocket, AnswersPingsAndClose) {
    // next() must skip the ping, answering it with a pong of the same payload, return the text,
    // and then return the close after echoing its payload in a client close.
    auto o = open(websocket_frame(9, "abc") + websocket_frame(1, "after ping") +
                  websocket_frame(8, std::string("\x11\x31", 2)));
    ASSERT_TRUE(o.ws);
    auto first = run(o.ws->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Text>(*first).text, "after ping");
    auto second = run(o.ws->next());
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<Close>(*second).code, 4401);

    auto frames = client_frames(o.io->output);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_EQ(frames[0].payload, "abc");
    EXPECT_EQ(frames[1].opcode, 8);
    EXPECT_EQ(frames[1].payload, std::string("\x11\x31", 2));
    // Different masks show that a fresh mask is drawn for each frame.
    EXPECT_NE(frames[0].mask, frames[1].mask);
}

TEST(WsSocket, EmptyCloseIsAnsweredEmpty) {
    // An empty close must be answered with an empty close, not with one that carries 1005, since
    // that code is never sent on the wire.
    auto o = open(websocket_frame(8, ""));
    ASSERT_TRUE(o.ws);
    auto in = run(o.ws->next());
    ASSERT_TRUE(in);
    EXPECT_EQ(std::get<Close>(*in).code, 1005);
    auto frames = client_frames(o.io->output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].payload, "");
}

TEST(WsSocket, StreamEndInsideFrameIsNetworkError) {
    // Only the first five bytes of the frame are given, so the stream ends inside the frame.
    auto o = open(websocket_frame(1, "truncated").substr(0, 5));
    ASSERT_TRUE(o.ws);
    auto in = run(o.ws->next());
    ASSERT_FALSE(in);
    EXPECT_TRUE(in.error().is(Error::Kind::Network));
    EXPECT_EQ(in.error().message().rfind("websocket: ", 0), 0u);
}

TEST(WsSocket, CloseSends1000AndShutsDown) {
    // No frames are scripted, so output holds only what the client itself writes.
    auto o = open("");
    ASSERT_TRUE(o.ws);
    ASSERT_TRUE(run(o.ws->send_text("{\"type\":\"auth\"}")));
    run(o.ws->close());
    auto frames = client_frames(o.io->output);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, "{\"type\":\"auth\"}");
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[1].opcode, 8);
    // The close payload is the two-byte big-endian code 1000, 0x03 0xE8, and shutdown must follow
    // it.
    EXPECT_EQ(frames[1].payload, std::string("\x03\xE8", 2));
    EXPECT_NE(frames[0].mask, frames[1].mask);
    EXPECT_TRUE(o.io->shut);
}

}  // namespace
}  // namespace lodra::remote::ws
