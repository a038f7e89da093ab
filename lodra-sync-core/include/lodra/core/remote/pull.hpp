#pragma once

// The pull of one space: the change feed from the stored cursor, and a tree snapshot when
// the space has never been synced or the server asks for one.

#include "lodra/common/types.hpp"
#include "lodra/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lodra::remote {

// The server side of a pull: the API client's change-feed and tree calls.
class FeedSource {
public:
    virtual ~FeedSource() = default;
    virtual boost::asio::awaitable<Result<ChangesResponse>> changes(const Uuid& space_id, std::uint64_t cursor) = 0;
    virtual boost::asio::awaitable<Result<TreeResponse>> tree(const Uuid& space_id,
                                                              std::optional<std::string> page_token) = 0;
};

// What a pull reads of the space's row in the state database.
struct SpaceMarks {
    std::uint64_t cursor = 0;
    bool synced_once = false;
    bool removing = false;
};

// The engine's side of a pull: its spaces row and the transactions that apply what arrives.
// Each call that changes state is one transaction of its own.
class PullSink {
public:
    virtual ~PullSink() = default;
    // The space's row, read afresh at the start of every pass; none when it no longer exists.
    virtual boost::asio::awaitable<Result<std::optional<SpaceMarks>>> marks() = 0;
    // Applies the page's changes in order and stores "next_cursor" as the cursor. The page
    // has passed check_change_page against the cursor that marks() gave for this pass.
    virtual boost::asio::awaitable<Result<void>> apply_changes(const ChangesResponse& page) = 0;
    // Clears the synced-once mark, so that the next pass takes a snapshot.
    virtual boost::asio::awaitable<Result<void>> clear_synced_once() = 0;
    // Draws a new snapshot generation (the "remote_gen" counter) for the nodes of a snapshot.
    virtual boost::asio::awaitable<Result<std::int64_t>> begin_snapshot() = 0;
    // Applies one tree page as it arrives.
    virtual boost::asio::awaitable<Result<void>> apply_tree_page(const std::vector<Node>& nodes,
                                                                 std::int64_t generation) = 0;
    // After the last page: stores `changelog_seq` as the cursor and marks the space synced once.
    virtual boost::asio::awaitable<Result<void>> finish_snapshot(std::uint64_t changelog_seq) = 0;
};

// Snapshots one pull may take; the server asking for a fourth fails the pull.
inline constexpr int kMaxSnapshotsPerPull = 3;

// A change page read from `cursor`: each "seq" above the previous one (the first above the
// cursor) and "next_cursor" at least the last "seq" (at least the cursor when empty).
// Protocol errors "changes are not in ascending order" and "next_cursor is behind the
// returned changes".
Result<void> check_change_page(std::uint64_t cursor, const ChangesResponse& page);

// Pulls the space until the feed has no more: pages of changes from the stored cursor, and a
// tree snapshot while the space is not synced once (at most kMaxSnapshotsPerPull, else the
// Protocol error "server keeps asking for a snapshot"). A page that fails its checks is not
// applied and leaves the cursor and the mark as they were. A snapshot refused with
// SNAPSHOT_REQUIRED starts over; any other failure ends the pull with it. A page that claims
// more without moving the cursor, or a tree page that names its own token as the next one,
// fails with a Protocol error instead of looping. Ends without error when the space is gone
// or being removed.
boost::asio::awaitable<Result<void>> pull_space(FeedSource& source, const Uuid& space_id, PullSink& sink);

class ApiClient;
// The same over the client's changes() and tree() calls.
boost::asio::awaitable<Result<void>> pull_space(ApiClient& client, const Uuid& space_id, PullSink& sink);

}  // namespace lodra::remote
