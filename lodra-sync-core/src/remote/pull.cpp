/*
 * Pulls a space's remote state into a PullSink: either pages of the change feed from the cursor
 * the sink holds, or a full snapshot built from tree pages. pull_space rereads the sink's marks on
 * every turn of its loop, so each step depends on the state the previous sink call left behind. A
 * server demand for a snapshot clears synced_once, which sends the next turn down the snapshot
 * path. The loop ends when the feed reports no more pages, when the space is absent or being
 * removed, or on the first error. Snapshots within one pull are capped, and each page is checked
 * before it is applied.
 */
#include "lodra/core/remote/pull.hpp"

#include <utility>

namespace lodra::remote {

namespace asio = boost::asio;

// Sequence numbers must rise strictly and start above cursor, and next_cursor may not fall behind
// the last one. With cursor 10, seqs 11, 14, 15 and next_cursor 15 pass, while a seq of 10, the
// order 14 then 12, or next_cursor 14 fail. An empty page passes whenever next_cursor >= cursor.
Result<void> check_change_page(std::uint64_t cursor, const ChangesResponse& page) {
    std::uint64_t last = cursor;
    for (const Change& c : page.changes) {
        if (c.seq <= last) return unexpected(Error::protocol("changes are not in ascending order"));
        last = c.seq;
    }
    if (page.next_cursor < last) return unexpected(Error::protocol("next_cursor is behind the returned changes"));
    return {};
}

namespace {

// One snapshot: every tree page in turn, then the cursor from the first page.
asio::awaitable<Result<void>> take_snapshot(FeedSource& source, const Uuid& space_id, PullSink& sink) {
    // The generation from begin_snapshot is passed with every tree page, tying those pages to this
    // one snapshot.
    auto generation = co_await sink.begin_snapshot();
    if (!generation) co_return unexpected(std::move(generation).error());
    std::optional<std::string> token;
    std::optional<std::uint64_t> changelog_seq;
    do {
        auto call = source.tree(space_id, token);  // named: g++ 12 and temporaries in co_await
        auto page = co_await std::move(call);
        if (!page) co_return unexpected(std::move(page).error());
        // Changes after the first page come again through the feed from this position.
        if (!changelog_seq) changelog_seq = page->changelog_seq;
        auto applied = co_await sink.apply_tree_page(page->nodes, *generation);
        if (!applied) co_return unexpected(std::move(applied).error());
        // A server that hands back the token it was given would keep the snapshot going forever.
        if (page->next_page_token && page->next_page_token == token) {
            co_return unexpected(Error::protocol("tree snapshot did not advance"));
        }
        token = std::move(page->next_page_token);
    } while (token);
    // changelog_seq is always set at this point, because the loop body runs at least once and
    // returns early on any failure before setting it.
    co_return co_await sink.finish_snapshot(*changelog_seq);
}

}  // namespace

asio::awaitable<Result<void>> pull_space(FeedSource& source, const Uuid& space_id, PullSink& sink) {
    // Counts snapshots taken during this call only; the count starts again at zero on every
    // pull_space.
    int snapshots = 0;
    for (;;) {
        auto marks = co_await sink.marks();
        if (!marks) co_return unexpected(std::move(marks).error());
        // A space with no marks, or one being removed, ends the pull successfully without fetching
        // anything.
        if (!*marks || (*marks)->removing) co_return Result<void>{};
        const SpaceMarks m = **marks;

        if (m.synced_once) {
            auto page = co_await source.changes(space_id, m.cursor);
            if (!page) co_return unexpected(std::move(page).error());
            // Clearing synced_once in the sink and looping makes the next pass reread the marks
            // and take the snapshot branch.
            if (page->snapshot_required) {
                auto cleared = co_await sink.clear_synced_once();
                if (!cleared) co_return unexpected(std::move(cleared).error());
                continue;
            }
            auto checked = check_change_page(m.cursor, *page);
            if (!checked) co_return unexpected(std::move(checked).error());
            // "More" without a step forward would ask for the same page forever.
            if (page->has_more && page->next_cursor == m.cursor) {
                co_return unexpected(Error::protocol("change feed did not advance"));
            }
            auto applied = co_await sink.apply_changes(*page);
            if (!applied) co_return unexpected(std::move(applied).error());
            // When there are more pages, the next one is requested from the cursor the sink holds
            // after apply_changes, since the loop rereads the marks.
            if (!page->has_more) co_return Result<void>{};
            continue;
        }

        if (snapshots == kMaxSnapshotsPerPull) {
            co_return unexpected(Error::protocol("server keeps asking for a snapshot"));
        }
        ++snapshots;
        // On success the loop rereads the marks and continues with the feed if the sink now
        // records synced_once.
        auto snapshot = co_await take_snapshot(source, space_id, sink);
        // A snapshot that fails with SnapshotRequired is retried on the next pass and counts
        // toward the cap; every other failure ends the pull.
        if (!snapshot && !snapshot.error().is_api(ErrorCode::SnapshotRequired)) {
            co_return unexpected(std::move(snapshot).error());
        }
    }
}

}  // namespace lodra::remote
