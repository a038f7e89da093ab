/*
 * Runs a ChunkStore on a Server and checks its chunk endpoints over HTTP. It covers uploads
 * verified against hash and size, the missing-hash check, grant-gated downloads with Range
 * support, grant expiry through an injected clock, revocation, and queued faults for GET and PUT.
 * Each request opens its own connection and, unless told otherwise, carries the bearer token of a
 * user made in SetUp.
 */
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lodra/devserver/chunks.hpp"
#include "lodra/devserver/server.hpp"

namespace lodra::devserver {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct Answer {
    unsigned status = 0;
    std::string body;
    std::string code;  // the envelope's code, when there is one
    // Set when reading the response failed, so a body closed early keeps the bytes that arrived.
    bool cut = false;
    std::string header(const char* name) const { return std::string(headers[name]); }
    http::fields headers;
};

class ChunkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Routes are installed before the server starts here; start returns the port used.
        chunks.install(server.router());
        port = server.start();
        token = server.model().issue_token(server.model().add_user("a@example.org").id);
    }

    // One request on a fresh connection.
    Answer call(http::verb method, const std::string& target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) {
        asio::io_context ioc;
        asio::ip::tcp::socket sock(ioc);
        sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        if (auth) req.set(http::field::authorization, "Bearer " + token);
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(sock, req);
        boost::beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        // Lifts Beast's default body limit so a response as large as kMaxChunk can be read.
        p.body_limit(boost::none);
        boost::system::error_code ec;
        // The error is captured instead of thrown so a truncated response can still be inspected.
        http::read(sock, buf, p, ec);
        Answer a;
        a.cut = static_cast<bool>(ec);
        a.status = p.get().result_int();
        a.body = p.get().body();
        a.headers = p.get().base();
        // The code is cut out by text search, not parsed: 8 is the length of the "code":" marker.
        if (auto at = a.body.find("\"code\":\""); at != std::string::npos) {
            a.code = a.body.substr(at + 8, a.body.find('"', at + 8) - at - 8);
        }
        return a;
    }

    Answer get(const ChunkHash& h, const std::string& grant, std::string range = {}) {
        std::vector<std::pair<std::string, std::string>> hs{{"X-Chunk-Grant", grant}};
        if (!range.empty()) hs.emplace_back("Range", range);
        return call(http::verb::get, "/api/v1/chunks/" + h.to_string(), {}, hs);
    }

    Server server;
    ChunkStore chunks{server.model()};
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(ChunkStoreTest, PutVerifiesTheHashAndSize) {
    const std::string bytes = "hello chunk";
    const ChunkHash h = ChunkHash::of(bytes);
    // The first upload answers 201, a repeat of the same bytes 200.
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + h.to_string(), bytes).status, 201u);
    EXPECT_TRUE(chunks.has(h));
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + h.to_string(), bytes).status, 200u);

    auto wrong = call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of("other").to_string(), bytes);
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(wrong.code, "CHUNK_HASH_MISMATCH");
    // A body not matching the hash in the path is refused and not stored.
    EXPECT_FALSE(chunks.has(ChunkHash::of("other")));

    // One byte over kMaxChunk is refused, exactly kMaxChunk accepted; an empty body, a malformed
    // hash and a missing token are refused too.
    std::string big(ChunkStore::kMaxChunk + 1, 'x');
    auto too_big = call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of(big).to_string(), big);
    EXPECT_EQ(too_big.code, "VALIDATION_ERROR");
    big.pop_back();
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of(big).to_string(), big).status, 201u);
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of("").to_string(), "").code, "VALIDATION_ERROR");
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/ABC", bytes).code, "VALIDATION_ERROR");
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + h.to_string(), bytes, {}, false).code, "UNAUTHORIZED");
}

TEST_F(ChunkStoreTest, CheckListsMissingHashesInOrder) {
    const ChunkHash have = chunks.put("have");
    const ChunkHash a = ChunkHash::of("a"), b = ChunkHash::of("b");
    // The missing hashes come back in request order with the stored one left out.
    auto r = call(http::verb::post, "/api/v1/chunks/check",
                  fmt::format(R"({{"hashes":["{}","{}","{}"]}})", b, have, a));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, fmt::format(R"({{"missing":["{}","{}"]}})", b, a));

    std::string many = R"({"hashes":[)";
    for (int i = 0; i < 1001; ++i) many += fmt::format("{}\"{}\"", i ? "," : "", a);
    // A list of 1001 hashes is refused.
    EXPECT_EQ(call(http::verb::post, "/api/v1/chunks/check", many + "]}").code, "VALIDATION_ERROR");
}

TEST_F(ChunkStoreTest, GetNeedsALiveGrantCoveringTheHash) {
    auto now = std::chrono::steady_clock::now();
    // The lambda reads now by reference, so advancing now below moves the store's clock.
    chunks.set_clock([&] { return now; });
    const ChunkHash h = chunks.put("0123456789");
    const ChunkHash absent = ChunkHash::of("absent");
    // The grant may cover a hash with no stored data; fetching it is then NOT_FOUND rather than a
    // grant error.
    const std::string grant = chunks.issue_grant({h, absent}, 60s);

    auto whole = get(h, grant);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, "0123456789");
    auto tail = get(h, grant, "bytes=4-");
    EXPECT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.body, "456789");
    EXPECT_EQ(tail.header("Content-Range"), "bytes 4-9/10");
    EXPECT_EQ(get(absent, grant).code, "NOT_FOUND");

    // A malformed grant, a hash the grant does not cover and a missing grant header all give
    // CHUNK_GRANT_INVALID.
    EXPECT_EQ(get(h, "not-a-grant").code, "CHUNK_GRANT_INVALID");
    EXPECT_EQ(get(chunks.put("other"), grant).code, "CHUNK_GRANT_INVALID");
    EXPECT_EQ(call(http::verb::get, "/api/v1/chunks/" + h.to_string()).code, "CHUNK_GRANT_INVALID");
    // Exactly 60 seconds after issue the grant no longer works.
    now += 60s;
    EXPECT_EQ(get(h, grant).code, "CHUNK_GRANT_INVALID");
    const std::string fresh = chunks.issue_grant({h});
    // Revocation also ends grants issued just before it; the refusal is 403.
    chunks.revoke_grants();
    EXPECT_EQ(get(h, fresh).status, 403u);
}

TEST_F(ChunkStoreTest, FaultsArePlayedInOrder) {
    const ChunkHash h = chunks.put(std::string(1000, 'z'));
    const std::string grant = chunks.issue_grant({h});
    // Queued faults are used one per GET in the order queued; once the queue is empty the next GET
    // succeeds.
    chunks.fault_next_get(ChunkFault::cut(100));
    chunks.fault_next_get(ChunkFault::ignore_range());
    chunks.fault_next_get(ChunkFault::unavailable());
    chunks.fault_next_get(ChunkFault::rate_limited(30));
    chunks.fault_next_get(ChunkFault::grant_invalid());

    // cut(100) sends 100 bytes of the body and then drops the connection.
    auto cut = get(h, grant);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.body.size(), 100u);
    // ignore_range answers the whole chunk with 200 despite the Range header.
    auto ignored = get(h, grant, "bytes=10-");
    EXPECT_EQ(ignored.status, 200u);
    EXPECT_EQ(ignored.body.size(), 1000u);
    auto busy = get(h, grant);
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.code, "CHUNK_UNAVAILABLE");
    auto limited = get(h, grant);
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.code, "RATE_LIMITED");
    EXPECT_EQ(limited.header("Retry-After"), "30");
    EXPECT_EQ(get(h, grant).code, "CHUNK_GRANT_INVALID");
    EXPECT_EQ(get(h, grant).status, 200u);

    // A PUT fault refuses with 503 and stores nothing; the retry succeeds.
    chunks.fault_next_put(ChunkFault::unavailable());
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of("p").to_string(), "p").status, 503u);
    EXPECT_FALSE(chunks.has(ChunkHash::of("p")));
    EXPECT_EQ(call(http::verb::put, "/api/v1/chunks/" + ChunkHash::of("p").to_string(), "p").status, 201u);
}

}  // namespace
}  // namespace lodra::devserver
