/*
 * Tests pull_space, the coroutine that brings one space up to date from a feed source into a sink,
 * using fakes: FakeSource hands out scripted change and tree pages and records each cursor and
 * token asked for, while FakeSink keeps a space row and the names of applied nodes in order. The
 * pull reads the row's marks first; a space not yet synced is filled from tree pages under a new
 * generation, its cursor taken from the first tree page, and change pages are then followed until
 * has_more is false. A snapshot_required page is dropped and a new snapshot begun, up to three
 * snapshots.
 */
#include "lodra/core/remote/pull.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace lodra::remote {
namespace {

namespace asio = boost::asio;

// Node ids differ only in the fourth byte, and the names "n<n>" let tests compare the applied
// order.
Node node(int n) {
    Node x;
    x.id = Uuid(Uuid::Bytes{1, 2, 3, static_cast<std::uint8_t>(n)});
    x.name = "n" + std::to_string(n);
    return x;
}

// Each listed seq becomes an Update change for node(seq), so applied names mirror the seqs.
ChangesResponse page(std::vector<std::uint64_t> seqs, std::uint64_t next, bool more = false) {
    ChangesResponse p;
    for (auto s : seqs) p.changes.push_back(Change{s, ChangeOp::Update, node(static_cast<int>(s))});
    p.next_cursor = next;
    p.has_more = more;
    return p;
}

// Carries changes 5 and 6 so a test can show they are never applied.
ChangesResponse snapshot_required() {
    ChangesResponse p = page({5, 6}, 6);
    p.snapshot_required = true;
    return p;
}

TreeResponse tree(std::vector<int> nodes, std::optional<std::string> token, std::uint64_t seq) {
    TreeResponse t;
    for (int n : nodes) t.nodes.push_back(node(n));
    t.next_page_token = std::move(token);
    t.changelog_seq = seq;
    return t;
}

// SNAPSHOT_REQUIRED as a failed call rather than as a page flag.
Error snapshot_refused() {
    return Error::api(ApiError{ErrorCode::SnapshotRequired, 410, "gone", std::nullopt, {}});
}

// Scripted answers; an empty script answers with a failure the test would notice.
struct FakeSource : FeedSource {
    std::deque<Result<ChangesResponse>> change_pages;
    std::deque<Result<TreeResponse>> tree_pages;
    std::vector<std::uint64_t> cursors;                 // asked for
    std::vector<std::optional<std::string>> tokens;     // asked for

    // An exhausted script answers with a protocol error, so an unplanned extra request fails the
    // pull visibly.
    asio::awaitable<Result<ChangesResponse>> changes(const Uuid&, std::uint64_t cursor) override {
        cursors.push_back(cursor);
        if (change_pages.empty()) co_return unexpected(Error::protocol("no more change pages scripted"));
        auto r = std::move(change_pages.front());
        change_pages.pop_front();
        co_return r;
    }
    asio::awaitable<Result<TreeResponse>> tree(const Uuid&, std::optional<std::string> token) override {
        tokens.push_back(std::move(token));
        if (tree_pages.empty()) co_return unexpected(Error::protocol("no more tree pages scripted"));
        auto r = std::move(tree_pages.front());
        tree_pages.pop_front();
        co_return r;
    }
};

// The space row and what was applied, as the engine's transactions would leave them.
struct FakeSink : PullSink {
    // A default row, with cursor 0 and not yet synced, makes a pull begin with a snapshot.
    std::optional<SpaceMarks> row = SpaceMarks{};
    std::int64_t remote_gen = 0;
    std::vector<std::string> applied;  // node names, in order
    std::vector<std::uint64_t> stored_cursors;
    int snapshots = 0;

    asio::awaitable<Result<std::optional<SpaceMarks>>> marks() override { co_return row; }
    asio::awaitable<Result<void>> apply_changes(const ChangesResponse& p) override {
        for (const auto& c : p.changes) applied.push_back(c.node.name);
        // The cursor moves only together with an applied page.
        row->cursor = p.next_cursor;
        stored_cursors.push_back(p.next_cursor);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> clear_synced_once() override {
        row->synced_once = false;
        co_return Result<void>{};
    }
    // Each snapshot gets the next generation; apply_tree_page checks that pages carry the latest
    // one.
    asio::awaitable<Result<std::int64_t>> begin_snapshot() override {
        ++snapshots;
        co_return ++remote_gen;
    }
    asio::awaitable<Result<void>> apply_tree_page(const std::vector<Node>& nodes, std::int64_t gen) override {
        EXPECT_EQ(gen, remote_gen);
        for (const auto& n : nodes) applied.push_back(n.name);
        co_return Result<void>{};
    }
    // Completing a snapshot is the only place here that sets synced_once to true.
    asio::awaitable<Result<void>> finish_snapshot(std::uint64_t seq) override {
        row->cursor = seq;
        row->synced_once = true;
        stored_cursors.push_back(seq);
        co_return Result<void>{};
    }
};

// Runs the pull on a fresh io_context until it finishes and returns its result through the future.
Result<void> pull(FeedSource& source, PullSink& sink) {
    asio::io_context ioc;
    auto done = asio::co_spawn(ioc, pull_space(source, Uuid(), sink), asio::use_future);
    ioc.run();
    return done.get();
}

// A page passes when its seqs are strictly ascending and all above the cursor, and next_cursor is
// no lower than the last seq or, for an empty page, the cursor; next_cursor may run ahead of the
// last change, as 9 after 7.
TEST(ChangePageChecks, OrderAndNextCursor) {
    struct Case {
        std::uint64_t cursor;
        ChangesResponse page;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {4, page({}, 4), nullptr},
        {4, page({5, 7}, 7), nullptr},
        {4, page({5, 7}, 9), nullptr},
        {4, page({4, 7}, 7), "changes are not in ascending order"},
        {4, page({5, 5}, 7), "changes are not in ascending order"},
        {4, page({6, 5}, 7), "changes are not in ascending order"},
        {4, page({5, 7}, 6), "next_cursor is behind the returned changes"},
        {4, page({}, 3), "next_cursor is behind the returned changes"},
    };
    for (const auto& c : cases) {
        auto r = check_change_page(c.cursor, c.page);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error::protocol(c.error));
        }
    }
}

// has_more on the first page makes the pull ask again from 6; the empty second page with has_more
// false ends it.
TEST(Pull, FeedPagesUntilNoMore) {
    FakeSource source;
    FakeSink sink;
    sink.row = SpaceMarks{4, true, false};
    source.change_pages = {page({5, 6}, 6, true), page({}, 6)};
    ASSERT_TRUE(pull(source, sink));
    EXPECT_EQ(source.cursors, (std::vector<std::uint64_t>{4, 6}));
    EXPECT_EQ(sink.applied, (std::vector<std::string>{"n5", "n6"}));
    // The empty last page rewrites the cursor with the same value.
    EXPECT_EQ(sink.stored_cursors, (std::vector<std::uint64_t>{6, 6}));
}

// A seq equal to the cursor, or a next_cursor behind the last change, fails before anything
// reaches the sink, leaving cursor 4 and synced_once as they were.
TEST(Pull, FailedChecksStoreNothing) {
    for (auto bad : {page({4}, 4), page({5, 6}, 5)}) {
        FakeSource source;
        FakeSink sink;
        sink.row = SpaceMarks{4, true, false};
        source.change_pages = {bad};
        auto r = pull(source, sink);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Error::Kind::Protocol));
        EXPECT_TRUE(sink.applied.empty());
        EXPECT_EQ(sink.row->cursor, 4u);
        EXPECT_TRUE(sink.row->synced_once);
    }
}

// The tree is read first with no token, then with each token a page returns, until a page returns
// none.
TEST(Pull, SnapshotOfANewSpaceThenTheFeedFromItsFirstPage) {
    FakeSource source;
    FakeSink sink;
    source.tree_pages = {tree({1, 2}, "a/b+c=", 10), tree({3}, std::nullopt, 12)};
    source.change_pages = {page({11, 12}, 12)};
    ASSERT_TRUE(pull(source, sink));
    EXPECT_EQ(source.tokens, (std::vector<std::optional<std::string>>{std::nullopt, "a/b+c="}));
    // The first page's position is stored, so changes seen by later pages come again.
    EXPECT_EQ(source.cursors, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(sink.applied, (std::vector<std::string>{"n1", "n2", "n3", "n11", "n12"}));
    EXPECT_EQ(sink.row->cursor, 12u);
    EXPECT_TRUE(sink.row->synced_once);
}

// The dropped page's changes 5 and 6 are never applied; the first snapshot's tree read is refused
// with SNAPSHOT_REQUIRED and restarts, so two generations are begun and the feed resumes from 20.
TEST(Pull, SnapshotRequiredDropsThePageAndRestarts) {
    FakeSource source;
    FakeSink sink;
    sink.row = SpaceMarks{4, true, false};
    source.change_pages = {snapshot_required(), page({}, 20)};
    source.tree_pages = {Result<TreeResponse>(unexpected(snapshot_refused())), tree({1}, std::nullopt, 20)};
    ASSERT_TRUE(pull(source, sink));
    EXPECT_EQ(sink.snapshots, 2);
    EXPECT_EQ(sink.applied, (std::vector<std::string>{"n1"}));  // nothing of the dropped page
    EXPECT_EQ(source.cursors, (std::vector<std::uint64_t>{4, 20}));
}

// Four snapshot_required pages against three completing snapshots: after the third snapshot the
// pull gives up, with synced_once cleared and the cursor left at that snapshot's 8.
TEST(Pull, AtMostThreeSnapshots) {
    FakeSource source;
    FakeSink sink;
    sink.row = SpaceMarks{4, true, false};
    for (int i = 0; i < 4; ++i) source.change_pages.push_back(snapshot_required());
    for (int i = 0; i < 3; ++i) source.tree_pages.push_back(tree({1}, std::nullopt, 8));
    auto r = pull(source, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::protocol("server keeps asking for a snapshot"));
    EXPECT_EQ(sink.snapshots, 3);
    EXPECT_FALSE(sink.row->synced_once);
    EXPECT_EQ(sink.row->cursor, 8u);  // from the last completed snapshot
}

TEST(Pull, OtherFailuresEndThePull) {
    {  // SNAPSHOT_REQUIRED as an error of the feed itself is not a request for a snapshot
        FakeSource source;
        FakeSink sink;
        sink.row = SpaceMarks{4, true, false};
        source.change_pages = {Result<ChangesResponse>(unexpected(snapshot_refused()))};
        auto r = pull(source, sink);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_api(ErrorCode::SnapshotRequired));
        EXPECT_EQ(sink.snapshots, 0);
    }
    {  // a failing tree page
        FakeSource source;
        FakeSink sink;
        // The row starts unsynced and the second tree page fails, so finish_snapshot never runs
        // and cursor and synced_once keep their defaults.
        source.tree_pages = {tree({1}, "t", 3), Result<TreeResponse>(unexpected(Error::network("reset")))};
        auto r = pull(source, sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::network("reset"));
        EXPECT_FALSE(sink.row->synced_once);
        EXPECT_EQ(sink.row->cursor, 0u);
    }
    {  // pages that make no progress
        FakeSource source;
        FakeSink sink;
        sink.row = SpaceMarks{4, true, false};
        // has_more with a next_cursor equal to the cursor asked for counts as no progress, and
        // nothing is stored.
        source.change_pages = {page({}, 4, true)};
        EXPECT_EQ(pull(source, sink).error(), Error::protocol("change feed did not advance"));
        EXPECT_TRUE(sink.stored_cursors.empty());
        sink.row = SpaceMarks{};
        // Two tree pages returning the same token count as a snapshot that did not advance, and
        // the snapshot stays unfinished.
        source.tree_pages = {tree({1}, "t", 3), tree({2}, "t", 3)};
        EXPECT_EQ(pull(source, sink).error(), Error::protocol("tree snapshot did not advance"));
        EXPECT_FALSE(sink.row->synced_once);
    }
    {  // a space that is gone or being removed is not pulled
        FakeSource source;
        FakeSink sink;
        // No row, or a row marked as being removed, ends the pull successfully without any
        // request.
        sink.row = std::nullopt;
        EXPECT_TRUE(pull(source, sink));
        sink.row = SpaceMarks{0, true, true};
        EXPECT_TRUE(pull(source, sink));
        EXPECT_TRUE(source.cursors.empty());
        EXPECT_TRUE(source.tokens.empty());
    }
}

}  // namespace
}  // namespace lodra::remote
