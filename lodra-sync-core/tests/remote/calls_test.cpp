// Sign-in, spaces, change feed and tree calls against the development server's model.
#include "lodra/core/remote/auth.hpp"
#include "lodra/core/remote/client.hpp"
#include "lodra/core/remote/pull.hpp"

#include "lodra/devserver/api.hpp"
#include "lodra/devserver/server.hpp"

#include "../support/io_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace lodra::remote {
namespace {

namespace asio = boost::asio;
namespace ds = lodra::devserver;
using namespace std::chrono_literals;

// Each test gets a fresh devserver with the API routes over its model, an IoThread for coroutines,
// and a ManualClock that every client built here uses for its timers.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        api_.install(server_.router());
    }

    // Without a token the client is signed out; default config means real back-offs, measured on
    // clock_, which drive skips over.
    std::shared_ptr<ApiClient> client(std::optional<Token> token = std::nullopt) {
        auto url = ServerUrl::parse(server_.base_url());
        EXPECT_TRUE(url);
        auto c = ApiClient::create(io_.executor(), *url, std::move(token), ClientConfig::defaults(), clock_);
        EXPECT_TRUE(c) << c.error().to_string();
        return *c;
    }

    // Starts `a` on the io thread.
    template <class T>
    std::future<std::optional<T>> spawn(asio::awaitable<T> a) {
        // co_spawn with use_future hands the coroutine's value, or its exception, to the returned
        // future.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            T value = co_await std::move(inner);
            co_return std::optional<T>(std::move(value));
        };
        return asio::co_spawn(io_.context(), wrapped(std::move(a)), asio::use_future);
    }

    // Runs `a`; whenever it sleeps on the manual clock, jumps to the deadline.
    template <class T>
    T drive(asio::awaitable<T> a) {
        auto fut = spawn(std::move(a));
        // Polls every 1 ms and moves the clock straight to any pending deadline, so a retry
        // back-off or timeout passes on the next poll instead of in real time.
        while (fut.wait_for(1ms) != std::future_status::ready) {
            if (auto due = clock_.next_deadline()) clock_.set(*due);
        }
        return *fut.get();
    }

    // Runs `a` with the manual clock standing still.
    template <class T>
    T run(asio::awaitable<T> a) {
        // Only for calls that never sleep on clock_: nothing advances it here, so such a sleep
        // would block the get forever.
        return *spawn(std::move(a)).get();
    }

    static DeviceLoginRequest login_request(std::string email, std::string password,
                                            std::optional<std::string> totp = {}) {
        // Fixed device fields; "laptop" is what later checks find as device_name in the login
        // body.
        return {std::move(email), std::move(password), std::move(totp), "laptop", Platform::Linux, "0.1.7"};
    }

    // A signed-in client of a new account.
    std::shared_ptr<ApiClient> signed_in(const std::string& email, std::string* user_id = nullptr) {
        auto u = api_.add_account(email, "pw");
        if (user_id) *user_id = u.id;
        // The login goes through a signed-out client; a second client then carries the returned
        // device token.
        auto login = drive(client()->login(login_request(email, "pw")));
        EXPECT_TRUE(login) << login.error().to_string();
        return client(Token::make(login->device_token));
    }

    std::vector<ds::Request> requests(std::string_view method, std::string_view path) {
        return server_.recorder().matching(method, path);
    }

    ds::Server server_;
    ds::Api api_{server_.model()};
    testing::IoThread io_;
    rt::ManualClock clock_;
};

TEST_F(Calls, LoginBodiesAndIdempotencyKeys) {
    // The third argument is a TOTP code, so this account needs one to sign in.
    api_.add_account("ana@example.org", "pw", "123456");
    auto c = client();
    // Two transient failures first: the three attempts carry one key.
    server_.router().script("POST", "/api/v1/auth/device/login",
                            {ds::Response::empty(503), ds::Response::empty(502)});
    auto login = drive(c->login(login_request("ana@example.org", "pw", "123456")));
    ASSERT_TRUE(login) << login.error().to_string();
    EXPECT_TRUE(login->user.totp_enabled);
    auto sent = requests("POST", "/api/v1/auth/device/login");
    ASSERT_EQ(sent.size(), 3u);
    // All three attempts carry one Idempotency-Key, so the server sees them as one login.
    EXPECT_EQ(sent[0].header("Idempotency-Key"), sent[2].header("Idempotency-Key"));
    EXPECT_NE(sent[2].body.find(R"("password":"pw","totp":"123456","device_name":"laptop")"), std::string::npos);

    // A new call gets a new key; with no TOTP the body has no "totp" field, and the refusal is not
    // retried, leaving four requests in all.
    auto refused = drive(c->login(login_request("ana@example.org", "pw")));
    ASSERT_FALSE(refused);
    sent = requests("POST", "/api/v1/auth/device/login");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[3].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    EXPECT_EQ(sent[3].body.find("totp"), std::string::npos);
}

TEST_F(Calls, ServerRefusalsOfLoginArriveUnchanged) {
    // bo needs a TOTP code, ana does not.
    auto bo = api_.add_account("bo@example.org", "pw", "123456");
    api_.add_account("ana@example.org", "pw");
    auto c = client();
    struct Case {
        DeviceLoginRequest req;
        ErrorCode code;
    } cases[] = {
        {login_request("bo@example.org", "pw"), ErrorCode::TotpRequired},
        {login_request("bo@example.org", "pw", "000000"), ErrorCode::TotpInvalid},
        {login_request("ana@example.org", "nope"), ErrorCode::Unauthorized},
    };
    for (const auto& k : cases) {
        auto r = drive(c->login(k.req));
        ASSERT_FALSE(r);
        // Each refusal keeps the server's code and is not transient, so login does not retry it.
        EXPECT_TRUE(r.error().is_api(k.code)) << r.error().to_string();
        EXPECT_FALSE(r.error().is_transient());
    }
    api_.set_locked(bo.id, true);
    auto locked = drive(c->login(login_request("bo@example.org", "pw", "123456")));
    ASSERT_FALSE(locked);
    // Errors print as "server: CODE: message".
    EXPECT_EQ(locked.error().to_string(), "server: ACCOUNT_LOCKED: this account is locked");
}

TEST_F(Calls, DeviceFlowToApprovedLoginAndSignOut) {
    auto ana = api_.add_account("ana@example.org", "pw");
    auto c = client();
    auto start = drive(c->device_start(DeviceStartRequest{"laptop", Platform::Linux, "0.1.7"}));
    ASSERT_TRUE(start) << start.error().to_string();
    // The real clock is used because the start answer's expiry was set by the server's time.
    auto flow = device_flow(*ServerUrl::parse(server_.base_url()), *start, Timestamp::now());
    ASSERT_TRUE(flow) << flow.error().to_string();
    EXPECT_EQ(flow->verification_link, server_.base_url() + "/app/device?code=" + start->user_code);
    // Device start sends an Idempotency-Key; device poll sends none.
    EXPECT_TRUE(requests("POST", "/api/v1/auth/device/start")[0].header("Idempotency-Key"));

    auto pending = drive(c->device_poll(DevicePollRequest{start->device_code}));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, DevicePollStatus::Pending);
    EXPECT_FALSE(requests("POST", "/api/v1/auth/device/poll")[0].header("Idempotency-Key"));
    // Approves the user code as ana, so the next poll returns her login.
    ASSERT_TRUE(api_.settle(start->user_code, ds::Api::Outcome::Approve, ana.id));
    auto approved = drive(c->device_poll(DevicePollRequest{start->device_code}));
    ASSERT_TRUE(approved);
    auto login = approved_login(*approved);
    ASSERT_TRUE(login) << login.error().to_string();
    EXPECT_EQ(login->user.email, "ana@example.org");

    // An unknown status is a reading error, not retried.
    server_.router().script("POST", "/api/v1/auth/device/poll",
                            {ds::Response::json(200, R"({"status":"waiting"})")});
    // Three poll requests in all, two earlier and this one, shows the unreadable status was not
    // retried.
    auto odd = drive(c->device_poll(DevicePollRequest{"x"}));
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().is(Error::Kind::Protocol));
    EXPECT_EQ(requests("POST", "/api/v1/auth/device/poll").size(), 3u);

    auto device = client(Token::make(login->device_token));
    // Logout revokes the device token, so the next call with it fails as DeviceRevoked.
    ASSERT_TRUE(drive(device->logout()));
    auto after = drive(device->list_spaces());
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is_api(ErrorCode::DeviceRevoked));
}

TEST_F(Calls, BrowserTicketLinkAndItsRefusals) {
    auto c = signed_in("ana@example.org");
    auto link = run(c->browser_ticket_url());
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ(link->rfind(server_.base_url() + "/desktop#ticket=", 0), 0u);
    // 16 is the length of "/desktop#ticket=" and 43 the ticket's length.
    EXPECT_EQ(link->size(), server_.base_url().size() + 16 + 43);

    const std::string path = "/api/v1/auth/browser/tickets";
    // A 43-character ticket ending in 'A' with an expiry 30 s ahead, inside the 65 s window.
    const std::string valid = R"({"ticket":")" + std::string(42, 'x') + R"(A","expires_at":")" +
                              std::string(Timestamp(Timestamp::now().micros() + 30'000'000).to_rfc3339().as_str()) +
                              R"("})";
    struct Case {
        ds::Response answer;
        std::string error;
        std::optional<std::uint32_t> retry_after = std::nullopt;
    } cases[] = {
        {ds::Response::json(200, std::string(4097, ' ')), "protocol: browser login response unreadable or too large"},
        {ds::Response::empty(302).with_header("Location", "https://elsewhere/"), "protocol: browser login redirect refused"},
        {ds::Response::json(201, valid), "server: UNKNOWN: browser login request refused"},
        {ds::Response::empty(503), "server: UNAVAILABLE: browser login request refused"},
        {ds::Response::json(200, R"({"ticket":1})"), "protocol: invalid browser login response"},
        {ds::Response::json(200, R"({"ticket":"short","expires_at":"2030-01-01T00:00:00Z"})"),
         "protocol: invalid or expired browser login ticket"},
        {ds::Response::error(429, "RATE_LIMITED", "slow down").retry_after(7),
         "server: RATE_LIMITED: browser login request refused", 7},
    };
    // Each scripted answer is used once, and exactly one new request per case shows
    // browser_ticket_url never retries.
    for (auto& k : cases) {
        const std::size_t before = requests("POST", path).size();
        server_.router().script("POST", path, {k.answer});
        auto r = run(c->browser_ticket_url());
        ASSERT_FALSE(r) << k.error;
        EXPECT_EQ(r.error().to_string(), k.error);
        if (const ApiError* api = r.error().as_api()) {
            EXPECT_EQ(api->retry_after, k.retry_after);
            EXPECT_TRUE(api->details.empty());
        }
        EXPECT_EQ(requests("POST", path).size(), before + 1) << "never retried";
    }
    // These refusals leave the client's API gate open.
    EXPECT_EQ(c->api_gate().wait(), std::nullopt);

    // A client whose token equals the ticket the server hands back is refused as reusing its
    // credential.
    auto reused = client(Token::make(std::string(42, 'x') + "A"));
    server_.router().script("POST", path, {ds::Response::json(200, valid)});
    EXPECT_EQ(run(reused->browser_ticket_url()).error().to_string(),
              "protocol: browser login response reused device credential");
    // Without a token the call fails as a secret error.
    EXPECT_EQ(run(client()->browser_ticket_url()).error(),
              Error::secret("a device token is required for browser login"));
    // A token with a line break is refused as an invalid credential.
    EXPECT_EQ(run(client(Token::make("a\nb"))->browser_ticket_url()).error(),
              Error::invalid("invalid device credential"));

    // The whole exchange has 15 s on the client's clock.
    server_.router().script("POST", path, {ds::Response::json(200, valid).delay(std::chrono::milliseconds(500))});
    // spawn instead of run so this thread can watch the clock while the server holds its answer
    // for 500 ms; the loop waits until the client arms its timer.
    auto slow = spawn(c->browser_ticket_url());
    while (!clock_.next_deadline()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*clock_.next_deadline() - clock_.now(), std::chrono::seconds(15));
    clock_.advance(std::chrono::seconds(15));
    // Advancing the manual clock by 15 s fires the timeout before the delayed answer arrives, and
    // it surfaces as a network error.
    EXPECT_EQ(slow.get()->error(), Error::network("browser login request failed"));
}

TEST_F(Calls, FeedRequestsAndPageTokenEncoding) {
    std::string ana;
    auto c = signed_in("ana@example.org", &ana);
    auto spaces = drive(c->list_spaces());
    ASSERT_TRUE(spaces);
    EXPECT_TRUE(spaces->empty());
    // Ana gets write access to a new team space.
    auto team = api_.add_space(SpaceKind::Team, "Team", {{ana, Permission::Write}});
    const std::string base = "/api/v1/spaces/" + team.id.to_string();
    // Cleared so only the next three requests are recorded.
    server_.recorder().clear();

    // Cursor 0 and the feed's page size of 1000.
    ASSERT_TRUE(drive(c->changes(team.id, 0)));
    server_.router().script("GET", "/api/v1/spaces/{space_id}/tree", {ds::Response::json(200, R"({"nodes":[],"changelog_seq":1})"),
                                                    ds::Response::json(200, R"({"nodes":[],"changelog_seq":1})")});
    // Both tree calls are answered by the scripted empty pages.
    ASSERT_TRUE(drive(c->tree(team.id, "a b/c+d=")));
    ASSERT_TRUE(drive(c->tree(team.id, "AZaz09-._~")));
    auto all = server_.recorder().all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].target, base + "/changes?cursor=0&limit=1000");
    // Space, '/', '+' and '=' are percent-encoded, while the unreserved characters A-Z, a-z, 0-9,
    // '-', '.', '_' and '~' in the next token pass unchanged; tree pages ask for 5000.
    EXPECT_EQ(all[1].target, base + "/tree?limit=5000&page_token=a%20b%2Fc%2Bd%3D");
    EXPECT_EQ(all[2].target, base + "/tree?limit=5000&page_token=AZaz09-._~");
}

// The engine's spaces row and applied nodes, in memory.
struct MemorySink : PullSink {
    // row must stay engaged: apply_changes, clear_synced_once and finish_snapshot write through it
    // without a check.
    std::optional<SpaceMarks> row = SpaceMarks{};
    std::int64_t remote_gen = 0;
    std::vector<std::string> names;

    asio::awaitable<Result<std::optional<SpaceMarks>>> marks() override { co_return row; }
    // Records each change's name and moves the cursor to next_cursor.
    asio::awaitable<Result<void>> apply_changes(const ChangesResponse& p) override {
        for (const auto& c : p.changes) names.push_back(c.node.name);
        row->cursor = p.next_cursor;
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> clear_synced_once() override {
        row->synced_once = false;
        co_return Result<void>{};
    }
    // Each snapshot begun increments remote_gen, so it counts snapshots started.
    asio::awaitable<Result<std::int64_t>> begin_snapshot() override { co_return ++remote_gen; }
    asio::awaitable<Result<void>> apply_tree_page(const std::vector<Node>& nodes, std::int64_t) override {
        for (const auto& n : nodes) names.push_back(n.name);
        co_return Result<void>{};
    }
    // The snapshot's changelog_seq becomes the cursor, and the space is marked synced.
    asio::awaitable<Result<void>> finish_snapshot(std::uint64_t seq) override {
        row->cursor = seq;
        row->synced_once = true;
        co_return Result<void>{};
    }
};

TEST_F(Calls, PullWalksTheDevserverModel) {
    std::string ana;
    auto c = signed_in("ana@example.org", &ana);
    auto team = api_.add_space(SpaceKind::Team, "Team", {{ana, Permission::Write}});
    auto docs = api_.create(team.id, team.root_node_id, "Docs", NodeKind::Folder);
    for (int i = 0; i < 5; ++i) api_.create(team.id, docs.id, "f" + std::to_string(i), NodeKind::File, 3);
    // With 3 nodes per tree page, the 7 nodes take three pages; with 2 changes per feed page, the
    // four later changes take two.
    api_.set_page_caps(2, 3);

    MemorySink sink;
    ASSERT_TRUE(drive(pull_space(*c, team.id, sink)));
    EXPECT_EQ(sink.names.size(), 7u);  // root, Docs and five files over three tree pages
    // The cursor is the changelog_seq the snapshot finished with.
    EXPECT_EQ(sink.row->cursor, 6u);
    EXPECT_TRUE(sink.row->synced_once);

    // Changes after the snapshot come through the feed, two per page.
    api_.rename(docs.id, "Papers");
    for (int i = 5; i < 8; ++i) api_.create(team.id, docs.id, "f" + std::to_string(i), NodeKind::File);
    sink.names.clear();
    ASSERT_TRUE(drive(pull_space(*c, team.id, sink)));
    // A rename and three creates are four changes, moving the cursor from 6 to 10.
    EXPECT_EQ(sink.names, (std::vector<std::string>{"Papers", "f5", "f6", "f7"}));
    EXPECT_EQ(sink.row->cursor, 10u);

    // A compacted log asks for a snapshot; a snapshot cut short by SNAPSHOT_REQUIRED restarts.
    api_.create(team.id, docs.id, "late", NodeKind::File);
    // "late" is change 11; compacting up to it leaves cursor 10 without its log, so the feed asks
    // for a snapshot.
    api_.compact(team.id, 11);
    // The first tree call of that snapshot gets the scripted 410, so pull starts another:
    // remote_gen goes from 1 to 3.
    server_.router().script("GET", "/api/v1/spaces/{space_id}/tree", {ds::Response::error(410, "SNAPSHOT_REQUIRED", "again")});
    sink.names.clear();
    ASSERT_TRUE(drive(pull_space(*c, team.id, sink)));
    EXPECT_EQ(sink.remote_gen, 3);
    EXPECT_EQ(sink.row->cursor, 11u);
    // 11 names: root, Papers, f0 to f7 and late; the aborted snapshot added none because its first
    // page failed.
    EXPECT_EQ(sink.names.size(), 11u);
}

TEST_F(Calls, PullLeavesTheCursorOnAFailedCheck) {
    std::string ana;
    auto c = signed_in("ana@example.org", &ana);
    auto team = api_.add_space(SpaceKind::Team, "Team", {{ana, Permission::Write}});
    // The script is keyed by the route's pattern with {space_id}, not by the concrete path.
    const std::string changes = "/api/v1/spaces/{space_id}/changes";  // the route's pattern
    const std::string node = R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a01","space_id":")" + team.id.to_string() +
                             R"(","name":"x","kind":"file","size_bytes":0,"modified_at":"2024-01-01T00:00:00Z",)"
                             R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
    // Each body breaks one rule: seq 5 is not above cursor 5, seq 7 appears twice, and next_cursor
    // 7 is behind seq 8.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"changes":[{"seq":5,"op":"create","node":)" + node + R"(}],"next_cursor":5,"has_more":false,)"
         R"("snapshot_required":false})", "protocol: changes are not in ascending order"},
        {R"({"changes":[{"seq":7,"op":"create","node":)" + node + R"(},{"seq":7,"op":"update","node":)" + node +
             R"(}],"next_cursor":7,"has_more":false,"snapshot_required":false})",
         "protocol: changes are not in ascending order"},
        {R"({"changes":[{"seq":8,"op":"create","node":)" + node + R"(}],"next_cursor":7,"has_more":false,)"
         R"("snapshot_required":false})", "protocol: next_cursor is behind the returned changes"},
    };
    for (const auto& k : cases) {
        MemorySink sink;
        // Starts at cursor 5 and synced, so pull reads the feed instead of taking a snapshot.
        sink.row = SpaceMarks{5, true, false};
        server_.router().script("GET", changes, {ds::Response::json(200, k.body)});
        auto r = drive(pull_space(*c, team.id, sink));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), k.error);
        // The cursor stays at 5 and no name is recorded: the page is checked before anything is
        // applied.
        EXPECT_EQ(sink.row->cursor, 5u);
        EXPECT_TRUE(sink.names.empty());
    }
}

}  // namespace
}  // namespace lodra::remote
