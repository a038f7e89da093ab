// The request pipeline against the development server, with a manual clock for back-off waits.
#include "lodra/core/remote/client.hpp"

#include "lodra/common/log.hpp"
#include "lodra/devserver/server.hpp"

#include "../support/io_thread.hpp"
#include "../support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace lodra::remote {
namespace {

namespace asio = boost::asio;
namespace ds = lodra::devserver;
using namespace std::chrono_literals;
using http::Method;

// The client prefixes its call paths with /api/v1. Tests script and filter the server with kPath
// and call the client with kCall.
constexpr std::string_view kPath = "/api/v1/things";  // as the server sees it
constexpr std::string_view kCall = "/things";          // as the client names it

// Collects the delays of "transient failure, retrying" records.
class RetryLog {
public:
    // The logging sink is global for the whole process and is set back to null when the RetryLog
    // is destroyed. The sink may run on the io thread while the test reads, so both vectors are
    // guarded by the mutex.
    RetryLog() {
        log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(r.message);
            if (r.message != "transient failure, retrying") return;
            // The delay field is logged as whole milliseconds stored as an int64.
            for (const auto& f : r.fields)
                if (f.name == "delay") delays_.push_back(std::chrono::milliseconds(std::get<std::int64_t>(f.value)));
        });
    }
    ~RetryLog() { log::set_sink(nullptr); }
    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> delays_;
    std::vector<std::string> messages_;
};

// Each test gets a fresh server, a fresh io thread and a fresh manual clock, so recorded requests
// and gate state never carry over between tests.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { server_.start(); }

    // The default token "tok-123" is what HeadersSentAndNotSent expects to see in the
    // Authorization header.
    std::shared_ptr<ApiClient> client(std::optional<Token> token = Token::make("tok-123"),
                                      ClientConfig config = ClientConfig::defaults()) {
        auto url = ServerUrl::parse(server_.base_url());
        EXPECT_TRUE(url);
        auto c = ApiClient::create(io_.executor(), *url, std::move(token), std::move(config), clock_);
        EXPECT_TRUE(c) << c.error().to_string();
        return *c;
    }

    // Runs `a` on the io thread; whenever it sleeps on the manual clock, jumps to the deadline.
    template <class T>
    T drive(asio::awaitable<T> a) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            T value = co_await std::move(inner);
            co_return std::optional<T>(std::move(value));
        };
        auto fut = asio::co_spawn(io_.context(), wrapped(std::move(a)), asio::use_future);
        // Polls every millisecond. Whenever something sleeps on the manual clock, the clock jumps
        // to the earliest deadline, so back-off waits end at once in real time while clock_.now()
        // still advances by the full wait.
        while (fut.wait_for(1ms) != std::future_status::ready) {
            if (auto due = clock_.next_deadline()) clock_.set(*due);
        }
        return *fut.get();
    }

    Result<json::Value> get_json(const std::shared_ptr<ApiClient>& c, std::string path = std::string(kCall)) {
        return drive(c->json<json::Value>(Method::Get, std::move(path)));
    }

    // Starts a JSON GET on the io thread without driving the clock; the future gets its result.
    std::future<Result<json::Value>> spawn_get(const std::shared_ptr<ApiClient>& c) {
        auto done = std::make_shared<std::promise<Result<json::Value>>>();
        auto answer = done->get_future();
        asio::co_spawn(
            io_.context(),
            [](std::shared_ptr<ApiClient> c, std::shared_ptr<std::promise<Result<json::Value>>> done)
                -> asio::awaitable<void> {
                auto r = co_await c->json<json::Value>(Method::Get, std::string(kCall));
                done->set_value(std::move(r));
            }(c, done),
            asio::detached);
        return answer;
    }

    // Only GETs to the things path count, so other routes used in a test do not affect these
    // counts.
    std::vector<ds::Request> requests() { return server_.recorder().matching("GET", std::string(kPath)); }

    ds::Server server_;
    testing::IoThread io_;
    rt::ManualClock clock_;
};

// Two 503s and then a 200 give three requests and two logged delays. The delays stay under
// ceilings of 1000 and 2000 ms, which double from one attempt to the next.
TEST_F(Pipeline, RetriesTransientAnswersWithGrowingCeilings) {
    RetryLog retries;
    server_.router().script("GET", kPath, {ds::Response::empty(503), ds::Response::empty(503),
                                           ds::Response::json(200, R"({"ok":true})")});
    auto c = client();
    auto r = get_json(c);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(requests().size(), 3u);
    auto delays = retries.delays();
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_LE(delays[0], 1000ms);
    EXPECT_LE(delays[1], 2000ms);
    EXPECT_EQ(c->api_gate().wait(), std::nullopt);  // the success reopened it
}

// With every answer a 503, the default configuration stops after three requests. The gate then
// records three failures and stays closed until at most four seconds later.
TEST_F(Pipeline, GivesUpAfterMaxAttemptsAndLeavesTheGateClosed) {
    server_.router().fallback("GET", kPath, ds::Response::empty(503));
    auto c = client();
    auto r = get_json(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "server: UNAVAILABLE: HTTP 503 without a JSON error body");
    EXPECT_TRUE(r.error().is_transient());
    EXPECT_EQ(requests().size(), 3u);
    auto state = c->api_gate().state();
    EXPECT_EQ(state.failures, 3u);
    ASSERT_TRUE(state.until);
    EXPECT_LE(*state.until, clock_.now() + 4s);
}

// A Retry-After of 30 seconds lifts the logged delay to at least 30,000 ms. The manual clock shows
// the wait really happened.
TEST_F(Pipeline, RetryAfterIsAFloorForTheDelay) {
    RetryLog retries;
    server_.router().script("GET", kPath, {ds::Response::error(429, "RATE_LIMITED", "slow down").retry_after(30),
                                           ds::Response::json(200, "{}")});
    auto c = client();
    auto start = clock_.now();
    ASSERT_TRUE(get_json(c));
    ASSERT_EQ(retries.delays().size(), 1u);
    EXPECT_GE(retries.delays()[0], 30000ms);
    EXPECT_GE(clock_.now() - start, 30s);  // the second attempt really waited
}

// The cases are: a 404 with a JSON error, a 429 with no body (not treated as transient), a code
// the client does not know, and a 301 redirect that is not followed. In every case the gate's
// counted failure is reset to zero.
TEST_F(Pipeline, PermanentAnswersAreNotRetriedAndReopenTheGate) {
    struct Case {
        ds::Response answer;
        std::string text;
    };
    std::vector<Case> cases = {
        {ds::Response::error(404, "NOT_FOUND", "no such node"), "server: NOT_FOUND: no such node"},
        {ds::Response::empty(429), "server: UNKNOWN: HTTP 429 without a JSON error body"},
        {ds::Response::error(400, "NO_SUCH_CODE", "odd"), "server: UNKNOWN: odd"},
        {ds::Response::empty(301).with_header("Location", "http://127.0.0.1:1/elsewhere"),
         "server: UNKNOWN: HTTP 301 without a JSON error body"},
    };
    auto c = client();
    for (auto& k : cases) {
        server_.recorder().clear();
        // A transient failure in the past: the gate is open but counts one failure.
        c->api_gate().failure(c->retry(), std::nullopt, clock_.now() - 1h);
        server_.router().script("GET", kPath, {k.answer});
        auto r = get_json(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), k.text);
        EXPECT_FALSE(r.error().is_transient());
        EXPECT_EQ(requests().size(), 1u) << k.text;
        EXPECT_EQ(c->api_gate().state().failures, 0u) << k.text;
    }
}

// max_attempts = 1 ensures each case sends exactly one request, even the transient 502. A JSON
// body without the expected error shape (HTML, null details, or a 70,000-character message) falls
// back to the generic status message.
TEST_F(Pipeline, ErrorAnswersBecomeApiErrors) {
    boost::json::object details;
    details["current_node"] = boost::json::object{{"id", "n1"}};
    struct Case {
        ds::Response answer;
        ErrorCode code;
        std::uint16_t status;
        std::string message;
        std::optional<std::uint32_t> retry_after;
        bool transient;
    };
    std::vector<Case> cases = {
        {ds::Response::error(409, "CONFLICT", "changed meanwhile", details), ErrorCode::Conflict, 409,
         "changed meanwhile", std::nullopt, false},
        {ds::Response::error(502, "NO_SUCH_CODE", "gateway"), ErrorCode::Unknown, 502, "gateway", std::nullopt, true},
        {ds::Response::json(404, "<html>nope</html>"), ErrorCode::Unknown, 404, "HTTP 404 without a JSON error body",
         std::nullopt, false},
        {ds::Response::json(400, R"({"error":{"code":"NOT_FOUND","message":"x","details":null}})"), ErrorCode::Unknown,
         400, "HTTP 400 without a JSON error body", std::nullopt, false},
        {ds::Response::error(403, "FORBIDDEN", std::string(70'000, 'x')), ErrorCode::Unknown, 403,
         "HTTP 403 without a JSON error body", std::nullopt, false},
        {ds::Response::error(403, "FORBIDDEN", "no").retry_after(7).with_header("x-request-id", "req-9"),
         ErrorCode::Forbidden, 403, "no", 7u, false},
        {ds::Response::error(403, "FORBIDDEN", "no").retry_after(std::chrono::system_clock::now()), ErrorCode::Forbidden,
         403, "no", std::nullopt, false},
    };
    RetryLog log;
    ClientConfig one;
    one.max_attempts = 1;
    auto c = client(Token::make("t"), one);
    for (auto& k : cases) {
        server_.router().script("GET", kPath, {k.answer});
        auto r = get_json(c);
        ASSERT_FALSE(r);
        const ApiError* api = r.error().as_api();
        ASSERT_NE(api, nullptr) << r.error().to_string();
        EXPECT_EQ(api->code, k.code) << k.message;
        EXPECT_EQ(api->status, k.status);
        EXPECT_EQ(api->message, k.message);
        // A Retry-After value of 7 is kept even on a 403, which is not transient. An HTTP-date
        // value is not kept.
        EXPECT_EQ(api->retry_after, k.retry_after) << k.message;
        EXPECT_EQ(r.error().is_transient(), k.transient) << k.message;
        // Resetting the gate stops a transient case, such as the 502, from making the next case
        // wait.
        c->api_gate().success();
    }
    // The first case keeps the details object as sent.
    server_.router().script("GET", kPath, {cases[0].answer});
    auto r = get_json(c);
    const json::Value* node = r.error().as_api()->details.find("current_node");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->as_object().find("id")->as_string(), "n1");
    auto messages = log.messages();
    // Failed requests are also logged with the message "request failed".
    EXPECT_NE(std::find(messages.begin(), messages.end(), "request failed"), messages.end());
}

// Only unsigned decimal digits are accepted, optionally surrounded by whitespace, up to the uint32
// maximum of 4294967295. Signs, fractions, units, dates, control characters and the empty string
// all give nullopt.
TEST(RetryAfter, Forms) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"7", 7u},         {"  7\t", 7u},     {"0", 0u},
        {"4294967295", 4294967295u},          {"4294967296", std::nullopt},
        {"7.5", std::nullopt},                {"-1", std::nullopt},
        {"+7", std::nullopt},                 {"7 s", std::nullopt},
        {"", std::nullopt},                   {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"7\x01", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_retry_after(text), want) << text;
}

TEST_F(Pipeline, JsonAnswerCapIsExact) {
    // Two quotes plus kJsonAnswerCap - 2 letters make exactly kJsonAnswerCap bytes. `over` is one
    // byte longer.
    auto exact = "\"" + std::string(kJsonAnswerCap - 2, 'a') + "\"";
    auto over = "\"" + std::string(kJsonAnswerCap - 1, 'a') + "\"";
    ds::Response chunked_over = ds::Response::json(200, over);
    chunked_over.chunked = true;
    // The oversized answer is sent twice, once with a length and once chunked. The cap must hold
    // whether or not the size is known in advance.
    server_.router().script("GET", kPath, {ds::Response::json(200, exact), ds::Response::json(200, over), chunked_over});
    auto c = client();
    auto ok = get_json(c);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->as_string().size(), kJsonAnswerCap - 2);
    for (int i = 0; i < 2; ++i) {
        auto r = get_json(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::protocol("response body too large"));
    }
    // Three requests for three calls: an oversized body is a protocol error, and protocol errors
    // are not retried.
    EXPECT_EQ(requests().size(), 3u);  // never retried
}

TEST_F(Pipeline, BadSuccessBodiesAreNotRetried) {
    // Cutting the connection after 10 bytes ends the body while it is still whitespace.
    ds::Response cut = ds::Response::json(200, std::string(1000, ' ') + "{}").cut(10);
    server_.router().script("GET", kPath, {ds::Response::json(200, ""), cut});
    auto c = client();
    auto empty = get_json(c);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is(Error::Kind::Protocol));
    auto broken = get_json(c);
    ASSERT_FALSE(broken);
    // An empty body counts as a protocol error and a cut body as a network error. Neither is
    // retried, so two calls make two requests.
    EXPECT_TRUE(broken.error().is(Error::Kind::Network)) << broken.error().to_string();
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Pipeline, HeadersSentAndNotSent) {
    server_.router().script("POST", kPath, {ds::Response::empty(503), ds::Response::empty(204)});
    server_.router().script("POST", "/api/v1/empty", {ds::Response::empty(204)});
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}")});
    auto c = client();
    auto body = std::make_shared<const std::string>(R"({"a":1})");
    // The key is parsed from uppercase hex but sent in lowercase.
    Uuid key = *Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
    ASSERT_TRUE(drive(c->no_content(Method::Post, std::string(kCall), body, key)));
    ASSERT_TRUE(drive(c->no_content(Method::Post, "/empty")));
    ASSERT_TRUE(get_json(c));

    auto posts = server_.recorder().matching("POST", std::string(kPath));
    // The 503 is retried, so two POSTs arrive. Both carry the same idempotency key and the same
    // body.
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& p : posts) {
        EXPECT_EQ(p.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(p.header("content-type"), "application/json");
        EXPECT_EQ(p.header("idempotency-key"), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
        EXPECT_EQ(p.body, R"({"a":1})");
        EXPECT_EQ(p.header("user-agent"), "orvanta-sync-core/0.1.7");
    }
    auto bare = server_.recorder().matching("POST", "/api/v1/empty");
    ASSERT_EQ(bare.size(), 1u);
    // A call without a body or key sends neither Content-Type nor Idempotency-Key.
    EXPECT_EQ(bare[0].header_count("content-type"), 0u);
    EXPECT_EQ(bare[0].header_count("idempotency-key"), 0u);
    // No request sends Accept or Expect, including the GET.
    for (const auto& r : server_.recorder().all()) {
        EXPECT_EQ(r.header_count("accept"), 0u) << r.target;
        EXPECT_EQ(r.header_count("expect"), 0u) << r.target;
    }
    EXPECT_EQ(requests()[0].header_count("content-type"), 0u);
}

TEST_F(Pipeline, NoTokenMeansNoAuthorization) {
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}")});
    // std::nullopt as the token means no Authorization header is sent at all.
    auto c = client(std::nullopt);
    ASSERT_TRUE(get_json(c));
    EXPECT_EQ(requests().at(0).header_count("authorization"), 0u);
}

TEST_F(Pipeline, UnusableTokenFailsBeforeSending) {
    // LF, NUL and DEL in a token are refused locally. They neither reach the server nor count as
    // gate failures.
    for (const std::string& bad : std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f"}) {
        auto c = client(Token::make(bad));
        auto r = get_json(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::invalid("device token contains illegal characters"));
        EXPECT_EQ(c->api_gate().state().failures, 0u);
    }
    EXPECT_EQ(server_.recorder().size(), 0u);
    // A tab is accepted in a token, unlike the other control characters.
    auto tab = client(Token::make("a\tb"));
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}")});
    EXPECT_TRUE(get_json(tab));
}

TEST_F(Pipeline, GateIsSharedAcrossRequestsButNotAcrossKinds) {
    ClientConfig one;
    one.max_attempts = 1;
    auto c = client(Token::make("t"), one);
    // A single attempt with a 60-second Retry-After leaves the JSON gate closed.
    server_.router().script("GET", kPath, {ds::Response::error(503, "UNAVAILABLE", "busy").retry_after(60)});
    ASSERT_FALSE(get_json(c));
    ASSERT_TRUE(c->api_gate().wait());

    // A chunk call does not wait for the JSON gate.
    server_.router().script("GET", "/api/v1/chunks/x", {ds::Response::blob(10)});
    // io_.run is used here instead of drive, so the manual clock does not move. The chunk call
    // finishing shows it did not wait on the closed JSON gate.
    auto chunk = io_.run([](std::shared_ptr<ApiClient> c) -> asio::awaitable<Result<std::string>> {
        ApiCall call;
        call.path = "/chunks/x";
        auto r = co_await c->send(std::move(call), c->chunk_gate());
        if (!r) co_return unexpected(r.error());
        auto body = co_await read_capped(*r, 100);
        co_return body;
    }(c));
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    EXPECT_EQ(chunk->size(), 10u);

    // The next JSON call of any task waits out the retry-after of the failed one.
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}")});
    auto start = clock_.now();
    // drive moves the clock across the remaining 60 seconds that this JSON call has to wait at the
    // gate.
    ASSERT_TRUE(get_json(c));
    EXPECT_GE(clock_.now() - start, 60s);
    EXPECT_EQ(c->api_gate().wait(), std::nullopt);
}

TEST_F(Pipeline, FileBodyIsSentAgainOnEveryAttempt) {
    testing::TempDir dir;
    // A 3 MiB file. The request sends the 2 MiB range that starts at byte 1000, so neither end of
    // the range lines up with the end of the file.
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    testing::write_file(dir.file("data"), content);
    server_.router().script("PUT", "/api/v1/chunks/h", {ds::Response::empty(503), ds::Response::empty(201)});
    auto c = client();
    ApiCall call;
    call.method = Method::Put;
    call.path = "/chunks/h";
    call.file = http::FileRange{dir.file("data"), 1000, 2 << 20};
    call.headers.push_back({"Content-Type", "application/octet-stream"});
    auto r = drive([](std::shared_ptr<ApiClient> c, ApiCall call) -> asio::awaitable<Result<std::uint16_t>> {
        auto a = co_await c->send(std::move(call), c->chunk_gate());
        if (!a) co_return unexpected(a.error());
        co_return a->status();
    }(c, call));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 201);
    auto puts = server_.recorder().matching("PUT", "/api/v1/chunks/h");
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& p : puts) {
        EXPECT_EQ(p.header("content-length"), std::to_string(2 << 20));
        EXPECT_EQ(p.header("content-type"), "application/octet-stream");
        // Both attempts carry exactly the same range, so the retry reopened the file rather than
        // continuing from where the first body stopped.
        EXPECT_EQ(p.body, content.substr(1000, 2 << 20));
    }
}

TEST_F(Pipeline, ShutdownEndsARequestInFlight) {
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}").delay(30s)});
    auto c = client();
    auto answer = spawn_get(c);
    // Waiting for the server to record the request ensures shutdown hits a request that is
    // actually in progress, not one that has not started.
    ASSERT_TRUE(server_.recorder().wait_for(1, 10s));
    auto started = std::chrono::steady_clock::now();
    c->shutdown();
    auto result = answer.get();
    // The answer is delayed 30 seconds, so finishing within 5 seconds of real time means shutdown
    // ended the request rather than waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::cancelled());
}

// A request waiting out the back-off between attempts is in flight too: shutdown ends it at once,
// without waiting for the gate to open and without another attempt.
TEST_F(Pipeline, ShutdownEndsARequestWaitingAtTheGate) {
    server_.router().script("GET", kPath, {ds::Response::error(503, "UNAVAILABLE", "busy").retry_after(60)});
    auto c = client();
    auto answer = spawn_get(c);
    // The test waits until the request is sleeping on the manual clock after the first 503.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the clock never moves: the gate stays closed
    c->shutdown();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::cancelled());
    // Only the first attempt reached the server.
    EXPECT_EQ(requests().size(), 1u);
}

// A caller that stops waiting (a deadline, a shutdown race) cancels the transfer itself.
TEST_F(Pipeline, CancelledWaitEndsTheRequest) {
    // The second scripted answer is for the follow-up call, which shows the connection pool still
    // works after the cancellation.
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}").delay(30s), ds::Response::json(200, "{}")});
    auto c = client();
    auto started = std::chrono::steady_clock::now();
    // drive moves the clock to the 1-second deadline, so with_timeout gives up long before the
    // 30-second delay ends.
    auto r = drive(rt::with_timeout(clock_, 1s, c->json<json::Value>(Method::Get, std::string(kCall))));
    EXPECT_FALSE(r.has_value());  // the deadline won; the call's own Cancelled answer is dropped
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(get_json(c));  // the client goes on working
}

TEST_F(Pipeline, ProxySettingsAreIgnored) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // The proxy variables name a different local port. The call succeeding shows the client
    // connected straight to the development server.
    server_.router().script("GET", kPath, {ds::Response::json(200, "{}")});
    auto c = client();
    auto r = get_json(c);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_TRUE(r) << r.error().to_string();
}

TEST(HttpClient, HttpsOnlyClientRefusesPlainHttp) {
    ds::Server server;
    server.start();
    testing::IoThread io;
    http::Options o;
    // The client allows HTTPS only, yet the server's base URL is plain HTTP.
    o.https_only = true;
    auto base = tls::client_config();
    ASSERT_TRUE(base);
    o.tls = tls::for_http(*base);
    auto c = http::Client::create(io.executor(), o);
    ASSERT_TRUE(c);
    auto r = io.run([](std::shared_ptr<http::Client> c, std::string url) -> asio::awaitable<Result<std::uint16_t>> {
        http::Request req;
        req.url = url;
        auto a = co_await c->send(std::move(req));
        if (!a) co_return unexpected(a.error());
        co_return a->status();
    }(*c, server.base_url() + "/api/v1/x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Network));
    // The error text leaves out the host, and nothing was sent to the server.
    EXPECT_EQ(r.error().to_string().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(server.recorder().size(), 0u);
}

TEST(PercentEncode, KeepsUnreservedOnly) {
    std::string out = "q=";
    percent_encode_into(out, "a b/c~");
    // A space becomes %20 and a slash becomes %2F, while the tilde is kept.
    EXPECT_EQ(out, "q=a%20b%2Fc~");
    out.clear();
    percent_encode_into(out, "x+y&z=\xC3\xA9-._");
    // Plus, ampersand, equals and each UTF-8 byte are encoded in uppercase hex. Hyphen, dot and
    // underscore are kept.
    EXPECT_EQ(out, "x%2By%26z%3D%C3%A9-._");
}

}  // namespace
}  // namespace lodra::remote

namespace lodra::remote {
namespace {

// Large answers stream in bounded pieces; dropping an answer mid-body leaves the client usable.
// An io_context destroyed with a request still in flight destroys the waiting coroutine like any
// other pending operation; nothing is left owning itself (transfer, handler, connection pool).
TEST(HttpClient, DestroyedContextReleasesARequestInFlight) {
    ds::Server server;
    server.start();
    server.router().fallback("GET", "/slow", ds::Response::json(200, "{}").delay(30s));
    // The shared_ptr is moved into the coroutine frame, so `watch` expires only once that frame
    // has been destroyed.
    auto frame_alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = frame_alive;
    {
        asio::io_context ctx;
        http::Options o;
        o.https_only = false;
        auto c = http::Client::create(ctx.get_executor(), o);
        ASSERT_TRUE(c);
        http::Request req;
        req.url = server.base_url() + "/slow";
        asio::co_spawn(
            ctx,
            [](std::shared_ptr<http::Client> c, http::Request req, std::shared_ptr<int>) -> asio::awaitable<void> {
                auto r = co_await c->send(std::move(req));
            }(*c, req, std::move(frame_alive)),
            asio::detached);
        while (server.recorder().size() == 0) ctx.run_one_for(10ms);
        // The client is dropped while the request is still waiting. The context is then destroyed
        // at the end of the block with the operation still pending.
        c->reset();
    }
    EXPECT_TRUE(watch.expired());
}

TEST(HttpClient, StreamsLargeBodiesWithBackPressure) {
    ds::Server server;
    server.start();
    // A 64 MiB blob is far larger than any buffer, so the transfer has to pause while the reader
    // is idle.
    constexpr std::uint64_t kSize = 64u << 20;
    server.router().fallback("GET", "/blob", ds::Response::blob(kSize));
    testing::IoThread io;
    http::Options o;
    o.https_only = false;
    auto c = http::Client::create(io.executor(), o);
    ASSERT_TRUE(c);
    struct Outcome {
        std::uint64_t total = 0;
        std::size_t largest = 0;
        std::uint16_t second_status = 0;
    };
    auto r = io.run([](std::shared_ptr<http::Client> c, std::string url) -> asio::awaitable<Result<Outcome>> {
        Outcome out;
        http::Request req;
        req.url = url;
        auto a = co_await c->send(req);
        if (!a) co_return unexpected(a.error());
        // Let the transfer run ahead of the reader until it pauses.
        asio::steady_timer idle(co_await asio::this_coro::executor, 200ms);
        // The 200 ms pause lets the backlog fill up before the first read.
        co_await idle.async_wait(asio::use_awaitable);
        for (;;) {
            auto piece = co_await a->read_some();
            if (!piece) co_return unexpected(piece.error());
            if (piece->empty()) break;
            out.total += piece->size();
            out.largest = std::max(out.largest, piece->size());
        }
        // Stop reading a second answer after its first piece.
        {
            // `b` is destroyed here with most of its body unread.
            auto b = co_await c->send(req);
            if (!b) co_return unexpected(b.error());
            auto first = co_await b->read_some();
            if (!first) co_return unexpected(first.error());
        }
        auto again = co_await c->send(req);
        if (!again) co_return unexpected(again.error());
        out.second_status = again->status();
        co_return out;
    }(*c, server.base_url() + "/blob"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->total, kSize);
    // The unread backlog filled its 2 MiB buffer, less than one receive burst, and no further.
    EXPECT_GE(r->largest, (std::size_t{2} << 20) - (std::size_t{512} << 10));
    // The largest piece must be at least 1.5 MiB and at most 2 MiB.
    EXPECT_LE(r->largest, std::size_t{2} << 20);
    // A third request on the same client still gets a 200 after the abandoned one.
    EXPECT_EQ(r->second_status, 200);
}

// A context stopped with a transfer in flight (its body paused, unread) never runs what dropping
// the response and the client posts to end it: destroying the context must still free the transfer
// and its buffers (the sanitizer build reports them otherwise).
TEST(HttpClient, StoppedContextFreesAPausedTransfer) {
    ds::Server server;
    server.start();
    server.router().fallback("GET", "/blob", ds::Response::blob(64u << 20));
    asio::io_context ctx;
    http::Options o;
    o.https_only = false;
    auto c = http::Client::create(ctx.get_executor(), o);
    ASSERT_TRUE(c);
    auto send = [](std::shared_ptr<http::Client> c, std::string url) -> asio::awaitable<std::optional<http::Response>> {
        http::Request req;
        req.url = std::move(url);
        auto r = co_await c->send(std::move(req));
        if (!r) co_return std::nullopt;
        co_return std::move(*r);
    };
    // The work guard keeps run() from returning before the request has been spawned.
    auto work = asio::make_work_guard(ctx);
    std::thread runner([&ctx] { ctx.run(); });
    // The response arrives with its body unread, so the 64 MiB transfer is paused.
    auto held = asio::co_spawn(ctx, send(*c, server.base_url() + "/blob"), asio::use_future).get();
    ctx.stop();
    runner.join();
    EXPECT_TRUE(held);
    held.reset();
    // Both are dropped after the context has stopped. Any cleanup they post never runs, and the
    // context's destructor has to free the transfer when the test ends.
    c->reset();
}

}  // namespace
}  // namespace lodra::remote
