/*
 * Drives an in-process HTTP test server end to end over real loopback sockets. Each fixture test
 * starts the Server in SetUp, configures its Router with scripted, fallback, parameterised or
 * fault-injected responses, then uses the blocking Client to check both the answers and what the
 * server's recorder captured. Client keeps one socket and one read buffer, so a run of calls
 * shares a keep-alive connection and bytes read past one message stay for the next. Large bodies
 * are compared through Checksum and synthetic_fill rather than stored expected bytes. The final
 * test checks Model's bearer-token authentication directly, with no socket involved.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lodra/devserver/server.hpp"
#include "lodra/devserver/synthetic.hpp"

namespace lodra::devserver {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client over one keep-alive connection.
class Client {
public:
    // Connects synchronously at construction; ioc_ is declared before sock_, so the io_context
    // exists before the socket's constructor receives it.
    explicit Client(std::uint16_t port) : sock_(ioc_) {
        sock_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }

    void send_raw(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

    void send(http::verb method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Version 11 is HTTP/1.1, so the connection stays keep-alive unless the server says
        // otherwise.
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = std::move(body);
        // Only an empty GET skips prepare_payload and goes out with no length header; every other
        // request, including a POST with an empty body, gets a Content-Length.
        if (method != http::verb::get || !req.body().empty()) req.prepare_payload();
        http::write(sock_, req);
    }

    // Reads one answer; ec reports a cut or closed connection.
    http::response<http::string_body> read(boost::system::error_code& ec) {
        // A fresh parser per read, with Beast's default body limit lifted so the multi-megabyte
        // responses in the tests can be read whole.
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        // buf_ outlives the call, so any bytes received beyond this message are parsed by the next
        // read on the same connection.
        http::read(sock_, buf_, p, ec);
        // Returns whatever was parsed even when ec is set, so callers can inspect a partial
        // answer.
        return p.release();
    }

    // Convenience overload that turns any read error into a non-fatal test failure but still
    // returns the parsed message.
    http::response<http::string_body> read() {
        boost::system::error_code ec;
        auto r = read(ec);
        EXPECT_FALSE(ec) << ec.message();
        return r;
    }

    http::response<http::string_body> call(http::verb method, std::string target, std::string body = {},
                                           std::vector<std::pair<std::string, std::string>> headers = {}) {
        send(method, std::move(target), std::move(body), std::move(headers));
        return read();
    }

    tcp::socket& socket() { return sock_; }

private:
    asio::io_context ioc_;
    tcp::socket sock_;
    boost::beast::flat_buffer buf_;
};

// Builds the expected bytes of a synthetic blob starting at offset, for comparison with blob
// responses and range answers.
std::string synthetic(std::uint64_t offset, std::size_t n) {
    std::string s(n, '\0');
    synthetic_fill(offset, s.data(), n);
    return s;
}

class DevServerTest : public ::testing::Test {
protected:
    // start returns the bound port; the Server is a member, so every test gets a fresh server and
    // router.
    void SetUp() override { port_ = server_.start(); }
    Router& router() { return server_.router(); }

    Server server_;
    std::uint16_t port_ = 0;
};

TEST_F(DevServerTest, BindsLoopbackEphemeralPort) {
    EXPECT_NE(port_, 0);
    EXPECT_EQ(server_.base_url(), "http://127.0.0.1:" + std::to_string(port_));
}

TEST_F(DevServerTest, ScriptedSequenceThenFallbackOnOneConnection) {
    // A fixed time point that the test expects to come back as an HTTP-date in Retry-After.
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    // Scripted responses are served one per request in this order; once all four are used, the
    // fallback registered next answers every later call.
    router().script("GET", "/api/v1/spaces",
                    {Response::error(503, "UNAVAILABLE", "down").retry_after(2),
                     Response::empty(503).retry_after(when),
                     Response::error(409, "CONFLICT", "stale", {{"current_node", {{"id", "n1"}}}}),
                     Response::json(200, R"({"spaces":[]})")});
    router().fallback("GET", "/api/v1/spaces", Response::empty(204));
    Client c(port_);

    // The query is percent-encoded; the recorder is expected to keep target and query raw and
    // split the path off.
    auto r1 = c.call(http::verb::get, "/api/v1/spaces?cursor=a%20b");
    EXPECT_EQ(r1.result_int(), 503);
    EXPECT_EQ(r1[http::field::retry_after], "2");
    EXPECT_EQ(r1[http::field::content_type], "application/json");
    auto env = boost::json::parse(r1.body()).as_object();
    EXPECT_EQ(env.at("error").at("code"), "UNAVAILABLE");
    EXPECT_EQ(env.at("error").at("message"), "down");
    // An error built without details still carries an empty details object in the envelope.
    EXPECT_TRUE(env.at("error").at("details").as_object().empty());

    auto r2 = c.call(http::verb::get, "/api/v1/spaces");
    EXPECT_EQ(r2.result_int(), 503);
    EXPECT_EQ(r2[http::field::retry_after], "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r2.body(), "");

    auto r3 = c.call(http::verb::get, "/api/v1/spaces");
    EXPECT_EQ(r3.result_int(), 409);
    EXPECT_EQ(boost::json::parse(r3.body()).at("error").at("details").at("current_node").at("id"), "n1");

    EXPECT_EQ(c.call(http::verb::get, "/api/v1/spaces").body(), R"({"spaces":[]})");
    // pending counts scripted responses not yet served: four queued, four consumed, so zero.
    EXPECT_EQ(router().pending("GET", "/api/v1/spaces"), 0u);
    EXPECT_EQ(c.call(http::verb::get, "/api/v1/spaces").result_int(), 204);
    EXPECT_EQ(c.call(http::verb::get, "/api/v1/spaces").result_int(), 204);

    auto seen = server_.recorder().all();
    // Six calls in total, including the two answered by the fallback, so every request is recorded
    // whichever source answered it.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].target, "/api/v1/spaces?cursor=a%20b");
    EXPECT_EQ(seen[0].path, "/api/v1/spaces");
    EXPECT_EQ(seen[0].query, "cursor=a%20b");
}

TEST_F(DevServerTest, RoutesMatchParametersAndRefuseTheRest) {
    // Each {name} placeholder matches one path segment; the handler reads the captured values back
    // through param.
    router().route("GET", "/api/v1/nodes/{id}/versions/{vid}", [](const Request& r) {
        return Response::json(200, *r.param("id") + "/" + *r.param("vid"));
    });
    router().script("GET", "/api/v1/used-up", {Response::empty(200)});
    Client c(port_);

    EXPECT_EQ(c.call(http::verb::get, "/api/v1/nodes/n-1/versions/v-2?x=1").body(), "n-1/v-2");
    // Recorded requests also expose the parameters matched by their route.
    EXPECT_EQ(server_.recorder().all().at(0).param("vid"), "v-2");
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* code;
    };
    // Cases share one connection and run in order: an empty segment or a missing segment matches
    // no route (404), a wrong method on a known path gives 405, and the script with no fallback
    // answers once, then yields 500 INTERNAL.
    for (const Case& k : {Case{http::verb::get, "/api/v1/nodes//versions/v", 404, "NOT_FOUND"},
                          Case{http::verb::get, "/api/v1/nodes/n/versions", 404, "NOT_FOUND"},
                          Case{http::verb::delete_, "/api/v1/nodes/n/versions/v", 405, "VALIDATION_ERROR"},
                          Case{http::verb::get, "/api/v1/used-up", 200, nullptr},
                          Case{http::verb::get, "/api/v1/used-up", 500, "INTERNAL"}}) {
        auto r = c.call(k.method, k.target);
        EXPECT_EQ(r.result_int(), k.status) << k.target;
        if (k.code) {
            EXPECT_EQ(boost::json::parse(r.body()).at("error").at("code"), k.code) << k.target;
        }
    }
}

TEST_F(DevServerTest, ThrowingHandlerAnswersInternalError) {
    // The exception text is expected to appear in the error message behind a "handler failed: "
    // prefix.
    router().route("GET", "/throws", [](const Request&) -> Response { throw std::runtime_error("bad state"); });
    Client c(port_);
    auto r = c.call(http::verb::get, "/throws");
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_EQ(boost::json::parse(r.body()).at("error").at("message"), "handler failed: bad state");
    EXPECT_EQ(c.call(http::verb::get, "/throws").result_int(), 500);  // connection still usable
}

TEST_F(DevServerTest, InjectedFaultHitsTheNthRequestOfAnyRoute) {
    router().fallback("GET", "/a", Response::empty(200));
    router().fallback("GET", "/b", Response::empty(200));
    // The fault is armed for index 1 counting from zero across all routes: the first /a is index
    // 0, /b is index 1 and gets the 500, and the next /a is answered normally again.
    router().inject(Response::error(500, "INTERNAL", "boom"), 1);
    Client c(port_);
    EXPECT_EQ(c.call(http::verb::get, "/a").result_int(), 200);
    EXPECT_EQ(c.call(http::verb::get, "/b").result_int(), 500);
    EXPECT_EQ(c.call(http::verb::get, "/a").result_int(), 200);
}

TEST_F(DevServerTest, RecorderKeepsHeadersAndBodyAndWakesWaiters) {
    router().fallback("POST", "/api/v1/commit", Response::empty(201));
    std::atomic<bool> woke{false};
    // The waiter starts before any request is sent, so it has to be woken as entries arrive; it
    // returns true once two requests are recorded within 10 s.
    std::thread waiter([&] { woke = server_.recorder().wait_for(2, 10s); });

    Client c(port_);
    c.call(http::verb::post, "/api/v1/commit", R"({"a":1})",
           {{"Idempotency-Key", "k-1"}, {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}});
    c.call(http::verb::post, "/api/v1/commit", "");
    waiter.join();
    EXPECT_TRUE(woke);
    // Only two requests exist, so waiting for three times out after 1 ms and reports false.
    EXPECT_FALSE(server_.recorder().wait_for(3, 1ms));

    auto seen = server_.recorder().matching("POST", "/api/v1/commit");
    ASSERT_EQ(seen.size(), 2u);
    // Header lookup ignores case, so lowercase and uppercase names both find the stored values.
    EXPECT_EQ(seen[0].header("idempotency-key"), "k-1");
    EXPECT_EQ(seen[0].header("AUTHORIZATION"), "Bearer t");
    // The client sent no Expect header, and an absent header reads as nullopt.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    // body_size counts bytes as received: {"a":1} is 7 bytes.
    EXPECT_EQ(seen[0].body_size, 7u);
    EXPECT_TRUE(seen[0].body_kept);
    EXPECT_EQ(seen[1].body_size, 0u);
    server_.recorder().clear();
    EXPECT_EQ(server_.recorder().size(), 0u);
}

TEST_F(DevServerTest, ChunkedRequestBodyIsKept) {
    router().fallback("PUT", "/up", Response::empty(200));
    Client c(port_);
    // Two chunks of 5 and 6 bytes and a terminating zero chunk; the server must reassemble them
    // into the 11-byte body.
    c.send_raw("PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 200);
    auto seen = server_.recorder().all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "hello world");
    Checksum sum;
    sum.update("hello world", 11);
    // The checksum covers the reassembled payload, not the chunk framing.
    EXPECT_EQ(seen[0].body_checksum, sum.value());
}

TEST_F(DevServerTest, MalformedRequestHeadGets400AndClose) {
    Client c(port_);
    // "Host x" has no colon, so the head is malformed; the expected answer is 400 with keep-alive
    // off, and nothing reaches the recorder.
    c.send_raw("GET /x HTTP/1.1\r\nHost x\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_FALSE(r.keep_alive());
    EXPECT_EQ(server_.recorder().size(), 0u);
}

TEST_F(DevServerTest, CutBodyAnnouncesFullLengthThenCloses) {
    // A 1000-byte body sent in 64-byte parts with a 1 ms pause between them.
    auto r = Response::json(200, std::string(1000, 'x'));
    r.part_size = 64;
    r.delay_between_parts = 1ms;
    // cut(300) stops after 300 bytes, partway into the fifth part (256 to 320), while the header
    // still announces 1000.
    router().script("GET", "/cut", {r.cut(300)});
    router().fallback("GET", "/cut", Response::empty(200));
    Client c(port_);
    c.send(http::verb::get, "/cut");
    boost::system::error_code ec;
    http::response_parser<http::string_body> p;
    boost::beast::flat_buffer buf;
    // Header and body are read separately with a local parser so the announced length can be
    // checked before the body read fails.
    http::read_header(c.socket(), buf, p, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(p.get()[http::field::content_length], "1000");
    http::read(c.socket(), buf, p, ec);
    // Beast reports partial_message when the peer closes before the announced Content-Length is
    // satisfied.
    EXPECT_EQ(ec, http::error::partial_message);
    EXPECT_EQ(p.get().body(), std::string(300, 'x'));

    // A new connection is needed because the first was closed; the script is used up, so the
    // fallback answers.
    Client again(port_);  // the server itself keeps serving
    EXPECT_EQ(again.call(http::verb::get, "/cut").result_int(), 200);
}

TEST_F(DevServerTest, OversizedChunkedBodyAnnouncesNoLength) {
    // 32 MiB plus one byte; with chunked set, the response must carry no Content-Length, and
    // Client's lifted body limit lets it be read.
    const std::uint64_t size = (32u << 20) + 1;
    auto r = Response::blob(size);
    r.chunked = true;
    router().script("GET", "/big", {r});
    Client c(port_);
    auto got = c.call(http::verb::get, "/big");
    EXPECT_EQ(got.count(http::field::content_length), 0u);
    EXPECT_TRUE(got.chunked());
    ASSERT_EQ(got.body().size(), size);
    Checksum sum;
    sum.update(got.body().data(), got.body().size());
    // synthetic_checksum gives the expected checksum for offset 0 and size without building the
    // bytes.
    EXPECT_EQ(sum.value(), synthetic_checksum(0, size));
}

TEST_F(DevServerTest, RangeGetOfSyntheticBlob) {
    // 3 MiB, so size is 3145728 and the last byte index is 3145727.
    const std::uint64_t size = 3u << 20;
    router().fallback("GET", "/blob", Response::blob(size));
    Client c(port_);

    auto full = c.call(http::verb::get, "/blob");
    EXPECT_EQ(full.result_int(), 200);
    EXPECT_EQ(full.body(), synthetic(0, size));

    // An open range runs to the last byte: Content-Range becomes bytes 1234567-3145727/3145728 and
    // the body is 1911161 bytes.
    auto part = c.call(http::verb::get, "/blob", {}, {{"Range", "bytes=1234567-"}});
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_EQ(part[http::field::content_range], fmt::format("bytes 1234567-{}/{}", size - 1, size));
    EXPECT_EQ(part.body(), synthetic(1234567, size - 1234567));

    // Range bounds are inclusive: 10-19 is ten bytes.
    auto bounded = c.call(http::verb::get, "/blob", {}, {{"Range", "bytes=10-19"}});
    EXPECT_EQ(bounded.result_int(), 206);
    EXPECT_EQ(bounded.body(), synthetic(10, 10));

    auto past = c.call(http::verb::get, "/blob", {}, {{"Range", fmt::format("bytes={}-", size)}});
    EXPECT_EQ(past.result_int(), 416);
    EXPECT_EQ(past[http::field::content_range], fmt::format("bytes */{}", size));
    EXPECT_EQ(past.body(), "");
}

TEST_F(DevServerTest, LargeStreamedPutIsCountedNotKept) {
    // 300 MiB sent in 4 MiB parts is exactly 75 writes, so the loop sends precisely size bytes.
    const std::uint64_t size = 300ull << 20;
    router().fallback("PUT", "/api/v1/chunks/{hash}", Response::empty(204));
    // A keep limit of 0 means this route's bodies are counted and checksummed but none of their
    // bytes are stored.
    router().keep_limit("PUT", "/api/v1/chunks/{hash}", 0);
    Client c(port_);
    // With Expect: 100-continue, the body is sent only after the interim 100 answer is read.
    c.send_raw(fmt::format("PUT /api/v1/chunks/abc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                           "Expect: 100-continue\r\n\r\n", size));
    boost::beast::flat_buffer buf;
    {
        // The interim 100 is a message of its own and gets a throwaway parser; buf is shared so
        // the final read keeps any bytes already received.
        http::response_parser<http::empty_body> interim;
        http::read_header(c.socket(), buf, interim);
        EXPECT_EQ(interim.get().result_int(), 100);
    }
    // The part buffer is refilled for each offset, so the sent checksum covers the same byte
    // sequence the server sees.
    std::vector<char> part(4 << 20);
    Checksum sent;
    for (std::uint64_t off = 0; off < size; off += part.size()) {
        synthetic_fill(off, part.data(), part.size());
        sent.update(part.data(), part.size());
        asio::write(c.socket(), asio::buffer(part));
    }
    http::response<http::string_body> res;
    http::read(c.socket(), buf, res);
    EXPECT_EQ(res.result_int(), 204);

    auto seen = server_.recorder().all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body_size, size);
    EXPECT_EQ(seen[0].body_checksum, sent.value());
    EXPECT_FALSE(seen[0].body_kept);
    EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(DevServerTest, ManyConcurrentKeepAliveConnections) {
    router().route("GET", "/echo/{n}", [](const Request& r) { return Response::json(200, *r.param("n")); });
    // 24 threads each open their own connection and make 20 calls, for 480 requests in total.
    constexpr int kClients = 24, kEach = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            Client c(port_);
            for (int j = 0; j < kEach; ++j) {
                // i*1000+j is unique per request because j stays below 20, so each echo can be
                // matched to its request.
                auto n = std::to_string(i * 1000 + j);
                if (c.call(http::verb::get, "/echo/" + n).body() == n) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kClients * kEach);
    // The recorder counts requests from all connections together: 24 × 20 = 480.
    EXPECT_EQ(server_.recorder().size(), std::size_t(kClients * kEach));
}

TEST_F(DevServerTest, StopClosesRequestInFlightAndRestartWorks) {
    // A one-hour delay keeps the request pending, so stop has to interrupt it.
    router().script("GET", "/slow", {Response::empty(200).delay(std::chrono::hours(1))});
    Client c(port_);
    c.send(http::verb::get, "/slow");
    // Waiting until the request is recorded ensures stop runs while the delayed answer is still
    // pending.
    ASSERT_TRUE(server_.recorder().wait_for(1, 10s));
    server_.stop();
    // port reads 0 while the server is stopped.
    EXPECT_EQ(server_.port(), 0);
    boost::system::error_code ec;
    c.read(ec);
    EXPECT_TRUE(ec) << "the connection must be closed";

    // The restart may bind a different ephemeral port, so the new value is used; the router keeps
    // its state, and the fallback added next makes /slow answer immediately.
    auto port = server_.start();
    router().fallback("GET", "/slow", Response::empty(200));
    Client again(port);
    EXPECT_EQ(again.call(http::verb::get, "/slow").result_int(), 200);
    // Starting a server that is already running throws std::system_error.
    EXPECT_THROW(server_.start(), std::system_error);
}

TEST(DevServerModel, BearerTokenCheck) {
    Model m;
    auto user = m.add_user("a@example.org");
    auto token = m.issue_token(user.id);
    auto revoked = m.issue_token(user.id);
    m.revoke_token(revoked);

    // Builds a Request with one Authorization header per value, so the duplicate-header case can
    // be expressed.
    auto with = [](std::vector<std::string> values) {
        Request r;
        for (auto& v : values) r.headers.emplace_back("Authorization", v);
        return r;
    };
    struct Case {
        Request req;
        const char* code;  // nullptr: accepted
    };
    // The scheme is matched without regard to case; a missing header, an empty token, another
    // scheme, an altered token or two headers are UNAUTHORIZED, and a revoked token is
    // DEVICE_REVOKED, all with status 401.
    std::vector<Case> cases = {
        {with({"Bearer " + token}), nullptr},
        {with({"bearer " + token}), nullptr},
        {with({}), "UNAUTHORIZED"},
        {with({"Bearer "}), "UNAUTHORIZED"},
        {with({"Basic " + token}), "UNAUTHORIZED"},
        {with({"Bearer " + token + "x"}), "UNAUTHORIZED"},
        {with({"Bearer " + token, "Bearer " + token}), "UNAUTHORIZED"},
        {with({"Bearer " + revoked}), "DEVICE_REVOKED"},
    };
    for (const auto& k : cases) {
        auto got = m.authenticate(k.req);
        if (k.code == nullptr) {
            ASSERT_TRUE(std::holds_alternative<Model::User>(got));
            EXPECT_EQ(std::get<Model::User>(got).email, "a@example.org");
        } else {
            ASSERT_TRUE(std::holds_alternative<Response>(got)) << k.code;
            const auto& r = std::get<Response>(got);
            EXPECT_EQ(r.status, 401u);
            EXPECT_EQ(boost::json::parse(r.body).at("error").at("code"), k.code);
        }
    }
    EXPECT_EQ(user.id.size(), 36u);
    EXPECT_NE(token, revoked);
}

}  // namespace
}  // namespace lodra::devserver
