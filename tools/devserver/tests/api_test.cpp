/*
 * Starts a Server on a local port, installs the Api on its router and checks its endpoints over
 * real HTTP. It covers password and one-time-code sign-in, Idempotency-Key replay, the device
 * authorization flow, browser tickets and sign-out, space listing, change feed paging and
 * compaction, and tree paging with snapshot invalidation. Each test seeds and drives the Api
 * directly through calls such as add_account, create and compact, and observes the results only
 * through HTTP. Every request opens its own connection and gets /api/v1 prefixed.
 */
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "lodra/common/browser_types.hpp"
#include "lodra/common/errors.hpp"
#include "lodra/devserver/api.hpp"
#include "lodra/devserver/server.hpp"

namespace lodra::devserver {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Answer {
    unsigned status = 0;
    std::string body;

    // The error code from the body's envelope, or "(no envelope)" so a success body shows up
    // readably in a failed comparison.
    std::string code() const {
        auto e = ErrorResponse::from_json(body);
        return e ? std::string(to_string(e->error.code)) : "(no envelope)";
    }
    template <class T>
    T as() const {
        auto r = json::decode<T>(body);
        // A body that does not decode records a non-fatal failure and yields a default T, so the
        // test goes on and reports later checks too.
        if (!r) {
            ADD_FAILURE() << r.error().to_string() << " in " << body;
            return T{};
        }
        return *std::move(r);
    }
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server starts before the routes are installed.
        server_.start();
        api_.install(server_.router());
    }

    // One request on a fresh connection.
    Answer call(http::verb method, const std::string& target, const std::string& body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        asio::io_context ioc;
        asio::ip::tcp::socket sock(ioc);
        sock.connect({asio::ip::make_address_v4("127.0.0.1"), server_.port()});
        // HTTP/1.1; prepare_payload below sets Content-Length from the body.
        http::request<http::string_body> req(method, "/api/v1" + target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        req.prepare_payload();
        http::write(sock, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        return {res.result_int(), res.body()};
    }

    Answer login(const std::string& email, const std::string& password, std::optional<std::string> totp = {},
                 const std::string& key = {}) {
        // Device name, platform and client version are fixed; only the credentials vary.
        DeviceLoginRequest req{email, password, std::move(totp), "laptop", Platform::Linux, "0.1.7"};
        std::vector<std::pair<std::string, std::string>> headers;
        // The header is sent only when a key is given.
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        return call(http::verb::post, "/auth/device/login", *json::encode(req), headers);
    }

    Answer get(const std::string& target, const std::string& token) {
        return call(http::verb::get, target, {}, {{"Authorization", "Bearer " + token}});
    }

    std::string token_of(const std::string& email, const std::string& password) {
        return login(email, password).as<DeviceLoginResponse>().device_token;
    }

    Server server_;
    // Built from server_.model(), which works because server_ is declared, and so constructed,
    // first.
    Api api_{server_.model()};
};

TEST_F(ApiTest, PasswordAndOneTimeCodeSignIn) {
    api_.add_account("ana@example.org", "pw");
    auto bo = api_.add_account("bo@example.org", "pw2", "123456");
    // Every failed sign-in is 401, but the code tells apart a bad password, an unknown account, a
    // missing code and a wrong code; a wrong password with the right code still reads as
    // UNAUTHORIZED.
    struct Case {
        std::string email, password;
        std::optional<std::string> totp;
        unsigned status;
        std::string code;
    } cases[] = {
        {"ana@example.org", "wrong", {}, 401, "UNAUTHORIZED"},
        {"nobody@example.org", "pw", {}, 401, "UNAUTHORIZED"},
        {"bo@example.org", "pw2", {}, 401, "TOTP_REQUIRED"},
        {"bo@example.org", "pw2", "654321", 401, "TOTP_INVALID"},
        {"bo@example.org", "wrong", "123456", 401, "UNAUTHORIZED"},
    };
    for (const auto& c : cases) {
        auto a = login(c.email, c.password, c.totp);
        EXPECT_EQ(a.status, c.status) << c.email << " " << c.password;
        EXPECT_EQ(a.code(), c.code) << c.email << " " << c.password;
    }
    auto ok = login("bo@example.org", "pw2", "123456");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    auto answer = ok.as<DeviceLoginResponse>();
    EXPECT_EQ(answer.user.email, "bo@example.org");
    EXPECT_TRUE(answer.user.totp_enabled);
    EXPECT_EQ(answer.server_info, api_.server_info());
    EXPECT_EQ(get("/spaces", answer.device_token).status, 200u);

    // A locked account is refused with 423 even with correct credentials and code.
    api_.set_locked(bo.id, true);
    auto locked = login("bo@example.org", "pw2", "123456");
    EXPECT_EQ(locked.status, 423u);
    EXPECT_EQ(locked.code(), "ACCOUNT_LOCKED");
}

TEST_F(ApiTest, IdempotencyKeyReplaysTheStoredAnswer) {
    api_.add_account("ana@example.org", "pw");
    auto first = login("ana@example.org", "pw", {}, "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
    // Repeating the key returns a byte-identical body, hence the same token; a different key
    // produces a new sign-in with its own token.
    auto again = login("ana@example.org", "pw", {}, "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
    auto other = login("ana@example.org", "pw", {}, "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7c");
    EXPECT_EQ(first.body, again.body);
    EXPECT_NE(first.as<DeviceLoginResponse>().device_token, other.as<DeviceLoginResponse>().device_token);
}

TEST_F(ApiTest, DeviceFlowOutcomesSignOutAndTickets) {
    auto ana = api_.add_account("ana@example.org", "pw");
    auto start = [&] {
        auto a = call(http::verb::post, "/auth/device/start", *json::encode(DeviceStartRequest{"pc", Platform::Linux, "0.1.7"}));
        EXPECT_EQ(a.status, 200u) << a.body;
        return a.as<DeviceStartResponse>();
    };
    auto poll = [&](const std::string& code) {
        return call(http::verb::post, "/auth/device/poll", *json::encode(DevicePollRequest{code}));
    };
    auto flow = start();
    // The user code has nine characters with a dash at index 4.
    EXPECT_EQ(flow.user_code.size(), 9u);
    EXPECT_EQ(flow.user_code[4], '-');
    EXPECT_EQ(poll(flow.device_code).as<DevicePollResponse>().status, DevicePollStatus::Pending);
    // settle reports false for a code no flow was started with.
    EXPECT_FALSE(api_.settle("ZZZZ-0000", Api::Outcome::Approve, ana.id));
    ASSERT_TRUE(api_.settle(flow.user_code, Api::Outcome::Approve, ana.id));
    auto approved = poll(flow.device_code).as<DevicePollResponse>();
    ASSERT_EQ(approved.status, DevicePollStatus::Approved);
    ASSERT_TRUE(approved.login);
    // After the approved poll has delivered the login, polling the same device code again is 400.
    EXPECT_EQ(poll(flow.device_code).status, 400u);  // the login is handed out once

    for (auto [outcome, status] : {std::pair{Api::Outcome::Deny, DevicePollStatus::Denied},
                                   std::pair{Api::Outcome::Expire, DevicePollStatus::Expired}}) {
        auto f = start();
        ASSERT_TRUE(api_.settle(f.user_code, outcome));
        auto p = poll(f.device_code).as<DevicePollResponse>();
        EXPECT_EQ(p.status, status);
        EXPECT_FALSE(p.login);
    }
    // With a lifetime of zero seconds a freshly started flow already polls as Expired.
    api_.set_device_flow(std::chrono::seconds(0), 1);
    EXPECT_EQ(poll(start().device_code).as<DevicePollResponse>().status, DevicePollStatus::Expired);

    const std::string token = approved.login->device_token;
    auto ticket = call(http::verb::post, "/auth/browser/tickets", "{}", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(ticket.status, 200u);
    EXPECT_EQ(ticket.as<BrowserTicketResponse>().ticket.size(), 43u);
    EXPECT_EQ(call(http::verb::delete_, "/auth/device", {}, {{"Authorization", "Bearer " + token}}).status, 204u);
    // After sign-out the same token is refused with DEVICE_REVOKED.
    EXPECT_EQ(get("/spaces", token).code(), "DEVICE_REVOKED");
}

TEST_F(ApiTest, SpacesChangeFeedAndTreePages) {
    auto ana = api_.add_account("ana@example.org", "pw");
    auto bo = api_.add_account("bo@example.org", "pw");
    // Only the team space lists the second account, with Read permission; the personal space is
    // hidden from it.
    auto team = api_.add_space(SpaceKind::Team, "Team", {{ana.id, Permission::Write}, {bo.id, Permission::Read}});
    api_.add_space(SpaceKind::Personal, "Ana", {{ana.id, Permission::Write}});
    const std::string token = token_of("bo@example.org", "pw");

    auto spaces = get("/spaces", token).as<std::vector<Space>>();
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].permission, Permission::Read);
    EXPECT_EQ(spaces[0].root_node_id, team.root_node_id);

    auto docs = api_.create(team.id, team.root_node_id, "Docs", NodeKind::Folder);
    auto file = api_.create(team.id, docs.id, "a.txt", NodeKind::File, 5);
    api_.rename(file.id, "b.txt");
    api_.remove(file.id);
    // Create, create, rename and remove make four changes.
    EXPECT_EQ(api_.seq(team.id), 4u);

    const std::string base = "/spaces/" + team.id.to_string();
    // With these caps the change pages hold at most 3 entries despite limit=1000, and the tree
    // pages 2 nodes, as the checks below show.
    api_.set_page_caps(3, 2);
    auto page = get(base + "/changes?cursor=0&limit=1000", token).as<ChangesResponse>();
    ASSERT_EQ(page.changes.size(), 3u);
    EXPECT_EQ(page.changes[2].op, ChangeOp::Rename);
    // next_cursor is the seq of the last change returned.
    EXPECT_EQ(page.next_cursor, 3u);
    EXPECT_TRUE(page.has_more);
    page = get(base + "/changes?cursor=3&limit=1000", token).as<ChangesResponse>();
    ASSERT_EQ(page.changes.size(), 1u);
    EXPECT_TRUE(page.changes[0].node.deleted_at);
    EXPECT_FALSE(page.has_more);
    // A cursor at the head returns no changes and keeps next_cursor at 4.
    EXPECT_EQ(get(base + "/changes?cursor=4&limit=1000", token).as<ChangesResponse>().next_cursor, 4u);
    EXPECT_EQ(get(base + "/changes?cursor=0&limit=1001", token).status, 400u);

    // After compacting to 2, cursor 1 gets snapshot_required with no changes, while cursor 2 still
    // reads the 2 later changes.
    api_.compact(team.id, 2);
    auto stale = get(base + "/changes?cursor=1&limit=1000", token).as<ChangesResponse>();
    EXPECT_TRUE(stale.snapshot_required);
    EXPECT_TRUE(stale.changes.empty());
    EXPECT_EQ(get(base + "/changes?cursor=2&limit=1000", token).as<ChangesResponse>().changes.size(), 2u);

    api_.create(team.id, docs.id, "c.txt", NodeKind::File);
    auto tree = get(base + "/tree?limit=5000", token).as<TreeResponse>();
    ASSERT_EQ(tree.nodes.size(), 2u);
    EXPECT_EQ(tree.nodes[0].id, team.root_node_id);
    EXPECT_EQ(tree.changelog_seq, 5u);
    ASSERT_TRUE(tree.next_page_token);
    // The token contains one of /, + or =, so it is percent-encoded by hand: every
    // non-alphanumeric byte becomes %XX, which the server's query decoder turns back.
    EXPECT_NE(tree.next_page_token->find_first_of("/+="), std::string::npos);
    std::string encoded;
    for (char c : *tree.next_page_token) {
        if (std::isalnum(static_cast<unsigned char>(c))) encoded += c;
        else encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    auto last = get(base + "/tree?limit=5000&page_token=" + encoded, token).as<TreeResponse>();
    ASSERT_EQ(last.nodes.size(), 1u);  // the deleted file is not listed
    EXPECT_EQ(last.nodes[0].name, "c.txt");
    EXPECT_FALSE(last.next_page_token);

    // Invalidating snapshots makes the same page token fail with 410 SNAPSHOT_REQUIRED.
    api_.invalidate_snapshots(team.id);
    auto refused = get(base + "/tree?limit=5000&page_token=" + encoded, token);
    EXPECT_EQ(refused.status, 410u);
    EXPECT_EQ(refused.code(), "SNAPSHOT_REQUIRED");
    // An org id used in place of a space id is NOT_FOUND.
    EXPECT_EQ(get("/spaces/" + spaces[0].org_id.to_string() + "/tree", token).code(), "NOT_FOUND");
}

}  // namespace
}  // namespace lodra::devserver
