/*
 * Tests the remote client's search and index-snippet calls. search_query normalizes a user's
 * query, and api->search sends it with a fixed limit and an optional space filter, keeping the
 * server's hit order. snippet_pass walks the host's spaces, skips those being removed or never
 * synced, pages through each space's snippet feed from its stored cursor, hands pages to the host
 * and stores cursors, and on SNAPSHOT_REQUIRED resets the space and reads again from zero. The
 * scripted tests answer per space from queues; the last test runs the same calls against the
 * development server's storage model.
 */
#include "api_fixture.hpp"

#include "lodra/core/remote/snippets.hpp"
#include "lodra/devserver/storage.hpp"

#include <fmt/format.h>

#include <map>

namespace lodra::testing {
namespace {

using devserver::Response;

// Leading and trailing whitespace, Unicode spaces such as U+3000, U+00A0 and U+2003 included, is
// trimmed; what remains must be 1 to 200 characters counted as code points, so 200 CJK characters
// (600 bytes) pass and one more is refused.
TEST(SearchQuery, TrimsAndCountsCharacters) {
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "語";
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: refused
    };
    for (const Case& c : {Case{" \t\nreport\r\n ", "report"}, Case{"\u3000a b\u00a0", "a b"}, Case{cjk, cjk},
                          Case{cjk + "x", std::nullopt}, Case{std::string(200, 'a'), std::string(200, 'a')},
                          Case{std::string(201, 'a'), std::nullopt}, Case{" \t\n\u2003", std::nullopt},
                          Case{"", std::nullopt}}) {
        auto r = remote::search_query(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), "search query must be 1 to 200 characters");
        }
    }
    // Invalid UTF-8 is refused as well.
    EXPECT_FALSE(remote::search_query("a\xff"));
}

class SearchCallsTest : public ApiFixture {};

TEST_F(SearchCallsTest, QueryIsEncodedAndHitsKeepTheServersOrder) {
    server.router().script(
        "GET", "/api/v1/search",
        {Response::json(200, R"([{"node":)" + node_json(R"(,"mime_type":"text/plain")") + R"(,"score":2.5,"snippet":"s"},)" +
                                 R"({"node":)" + node_json() + R"(,"score":1}])"),
         Response::json(200, "[]"), Response::json(200, R"({"hits":[]})")});
    // The query is trimmed and then percent-encoded, so '&', '=', '+' and space cannot split or
    // alter the query string.
    auto hits = run(api->search("  a&b=c+d e ", std::nullopt));
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].score, 2.5);
    // A hit without "snippet" leaves the snippet empty.
    EXPECT_EQ((*hits)[1].snippet, std::nullopt);
    EXPECT_TRUE(run(api->search("q", node_id()))->empty());
    // A JSON object where an array of hits is expected is a protocol error.
    auto not_array = run(api->search("q", std::nullopt));
    ASSERT_FALSE(not_array);
    EXPECT_TRUE(not_array.error().is(Error::Kind::Protocol));
    // A query that trims to nothing fails locally, which is why only three requests reach the
    // server.
    EXPECT_FALSE(run(api->search(" \t ", std::nullopt)));

    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/api/v1/search?limit=50&q=a%26b%3Dc%2Bd%20e");
    EXPECT_EQ(sent[1].target, "/api/v1/search?limit=50&q=q&space_id=" + std::string(kNodeId));
}

// Records what the pass hands over and stores.
class FakeHost : public remote::SnippetHost {
public:
    boost::asio::awaitable<Result<std::vector<db::spaces::SpaceRow>>> spaces() override { co_return rows; }
    boost::asio::awaitable<Result<void>> deliver(const Uuid& space, std::vector<IndexSnippet> s) override {
        delivered.emplace_back(space, s.size());
        co_return Result<void>();
    }
    boost::asio::awaitable<Result<void>> store_cursor(const Uuid& space, std::uint64_t cursor) override {
        stored.emplace_back(space, cursor);
        co_return Result<void>();
    }
    void reset(const Uuid& space) override { resets.push_back(space); }

    std::vector<db::spaces::SpaceRow> rows;
    std::vector<std::pair<Uuid, std::size_t>> delivered;
    std::vector<std::pair<Uuid, std::uint64_t>> stored;
    std::vector<Uuid> resets;
};

// Space ids differ only in their last byte; `cursor` is the stored snippet cursor the pass starts
// from.
db::spaces::SpaceRow space(std::uint8_t n, std::int64_t cursor, bool synced = true, bool removing = false) {
    db::spaces::SpaceRow r;
    Uuid::Bytes b{};
    b[15] = n;
    r.id = Uuid(b);
    r.snippet_cursor = cursor;
    r.synced_once = synced;
    r.removing = removing;
    return r;
}

// A snippet page with `entries` entries for the same node, seqs 0 upward; `next` and `more` become
// next_since and has_more.
std::string page(std::uint64_t next, bool more, int entries = 1) {
    std::string s;
    for (int i = 0; i < entries; ++i)
        s += fmt::format(R"({}{{"node_id":"{}","seq":{},"summary":"x","deleted":false}})", i ? "," : "", kNodeId, i);
    return fmt::format(R"({{"snippets":[{}],"next_since":{},"has_more":{}}})", s, next, more);
}

class SnippetPassTest : public ApiFixture {
protected:
    // Answers per space id, in order.
    void answer(const db::spaces::SpaceRow& s, std::vector<Response> answers) {
        std::lock_guard lock(mutex_);
        for (auto& a : answers) queues_[s.id.to_string()].push_back(std::move(a));
    }

    void SetUp() override {
        ApiFixture::SetUp();
        server.router().route("GET", "/api/v1/search/index-snippets", [this](const devserver::Request& r) {
            std::lock_guard lock(mutex_);
            // Takes the 36 characters after the first '=', the space_id value since the client
            // puts that parameter first; a space with no answer left gets a 500.
            auto id = r.query.substr(r.query.find('=') + 1, 36);
            auto& q = queues_[id];
            if (q.empty()) return Response::error(500, "INTERNAL", "unexpected request");
            Response a = std::move(q.front());
            q.erase(q.begin());
            return a;
        });
    }

    std::vector<std::string> targets() {
        std::vector<std::string> out;
        // Keeps only the query part of each target, from '?' on.
        for (const auto& r : requests()) out.push_back(r.target.substr(r.target.find('?')));
        return out;
    }

    FakeHost host;
    std::mutex mutex_;
    std::map<std::string, std::vector<Response>> queues_;
};

// The removing and unsynced spaces get no request; b's 403 is skipped without storing; c's first
// page has has_more false, so its scripted SNAPSHOT_REQUIRED is never asked for.
TEST_F(SnippetPassTest, FollowsPagesSkipsSpacesAndResets) {
    auto a = space(1, 5), b = space(2, 9), c = space(3, 0), removing = space(4, 0, true, true),
         unsynced = space(5, 0, false);
    host.rows = {removing, a, unsynced, b, c};
    answer(a, {Response::json(200, page(7, true)), Response::json(200, page(7, false, 0))});
    answer(b, {Response::error(403, "FORBIDDEN", "no")});
    answer(c, {Response::json(200, page(4, false, 2)), Response::error(409, "SNAPSHOT_REQUIRED", "again")});
    auto r = run(remote::snippet_pass(*api, host));
    ASSERT_TRUE(r) << r.error().to_string();

    const std::string sa = a.id.to_string(), sb = b.id.to_string(), sc = c.id.to_string();
    EXPECT_EQ(targets(), (std::vector<std::string>{"?space_id=" + sa + "&since=5&limit=1000",
                                                   "?space_id=" + sa + "&since=7&limit=1000",
                                                   "?space_id=" + sb + "&since=9&limit=1000",
                                                   "?space_id=" + sc + "&since=0&limit=1000"}));
    // An empty last page hands nothing over but stores the same cursor again.
    EXPECT_EQ(host.delivered, (std::vector<std::pair<Uuid, std::size_t>>{{a.id, 1}, {c.id, 2}}));
    EXPECT_EQ(host.stored, (std::vector<std::pair<Uuid, std::uint64_t>>{{a.id, 7}, {a.id, 7}, {c.id, 4}}));
    EXPECT_TRUE(host.resets.empty());
}

// a's 409 resets it, stores 0 and reads again from 0. b's page has next_since 8, behind its stored
// 10: it is handed over but not stored, and the pass stops following b despite has_more.
TEST_F(SnippetPassTest, SnapshotRequiredReadsAgainFromZeroAndPagesBehindAreNotStored) {
    auto a = space(1, 50), b = space(2, 10);
    host.rows = {a, b};
    answer(a, {Response::error(409, "SNAPSHOT_REQUIRED", "again"), Response::json(200, page(3, false))});
    answer(b, {Response::json(200, page(8, true))});
    ASSERT_TRUE(run(remote::snippet_pass(*api, host)));
    EXPECT_EQ(host.resets, std::vector<Uuid>{a.id});
    EXPECT_EQ(host.stored, (std::vector<std::pair<Uuid, std::uint64_t>>{{a.id, 0}, {a.id, 3}}));
    EXPECT_EQ(host.delivered, (std::vector<std::pair<Uuid, std::size_t>>{{a.id, 1}, {b.id, 1}}));
    EXPECT_EQ(server.recorder().size(), 3u);
}

// a answers has_more forever, so the pass stops it after 20 requests, having stored cursors 1 to
// 20; b's 500 is tried three times and then ends the whole pass, so c is never asked.
TEST_F(SnippetPassTest, TwentyRequestsPerSpaceAndOtherErrorsEndThePass) {
    auto a = space(1, 0), b = space(2, 0), c = space(3, 0);
    host.rows = {a, b, c};
    std::vector<Response> endless;
    for (int i = 1; i <= 21; ++i) endless.push_back(Response::json(200, page(i, true, 0)));
    answer(a, std::move(endless));
    answer(b, {Response::error(500, "INTERNAL", "x"), Response::error(500, "INTERNAL", "x"),
               Response::error(500, "INTERNAL", "x")});
    auto r = run(remote::snippet_pass(*api, host));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_api(ErrorCode::Internal));
    EXPECT_EQ(host.stored.size(), 20u);
    EXPECT_EQ(host.stored.back(), (std::pair<Uuid, std::uint64_t>{a.id, 20}));
    EXPECT_EQ(server.recorder().size(), 23u);  // 20 for a, three attempts for b, none for c
}

}  // namespace
}  // namespace lodra::testing

namespace lodra::testing {
namespace {

class SearchModelTest : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // Mounts the storage model's search and snippet routes on the fixture's router.
        storage.install(server.router());
    }
    devserver::StorageApi storage{server.model()};
    FakeHost host;
};

TEST_F(SearchModelTest, SearchAndSnippetFeedOfTheModel) {
    auto node = json::decode<Node>(node_json()).value();
    storage.add_searchable(node, "quarterly report & budget", 1.0);
    auto hits = run(api->search(" report & ", std::nullopt));
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 1u);
    // For this text and query, the snippet is the text from the first match on.
    EXPECT_EQ((*hits)[0].snippet, "report & budget");
    EXPECT_TRUE(run(api->search("nothing", std::nullopt))->empty());

    // compacted's stored cursor 1 lies below its floor of 2, which triggers the reset; forbidden
    // is refused and skipped without a stored cursor.
    auto a = space(1, 0), forbidden = space(2, 0), compacted = space(3, 1);
    for (int i = 0; i < 3; ++i) storage.add_snippet(a.id, node.id, fmt::format("s{}", i));
    storage.add_snippet(forbidden.id, node.id, "x");
    storage.set_space_access(forbidden.id, devserver::StorageApi::Access::Forbidden);
    storage.add_snippet(compacted.id, node.id, "y");
    storage.add_snippet(compacted.id, node.id, "z");
    storage.set_snippet_floor(compacted.id, 2);
    host.rows = {a, forbidden, compacted};
    auto r = run(remote::snippet_pass(*api, host));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(host.resets, std::vector<Uuid>{compacted.id});
    // compacted is reset to 0 and then reread, delivering both its snippets and ending at cursor
    // 2.
    EXPECT_EQ(host.stored,
              (std::vector<std::pair<Uuid, std::uint64_t>>{{a.id, 3}, {compacted.id, 0}, {compacted.id, 2}}));
    EXPECT_EQ(host.delivered, (std::vector<std::pair<Uuid, std::size_t>>{{a.id, 3}, {compacted.id, 2}}));
}

}  // namespace
}  // namespace lodra::testing
