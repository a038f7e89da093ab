#pragma once

#include "lodra/common/search_types.hpp"
#include "lodra/core/db/spaces.hpp"
#include "lodra/core/error.hpp"
#include "lodra/core/remote/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

namespace lodra::remote {

// What the snippet pass needs from the engine: the space rows, the hand-over of pages to the
// platform and the stored cursors. Called from the pass's task only, one call at a time.
class SnippetHost {
public:
    virtual ~SnippetHost() = default;
    // db::spaces::all.
    virtual boost::asio::awaitable<Result<std::vector<db::spaces::SpaceRow>>> spaces() = 0;
    // Pairs a non-empty page with the local items of the same nodes and hands it to the platform.
    virtual boost::asio::awaitable<Result<void>> deliver(const Uuid& space_id, std::vector<IndexSnippet> snippets) = 0;
    // db::spaces::set_snippet_cursor.
    virtual boost::asio::awaitable<Result<void>> store_cursor(const Uuid& space_id, std::uint64_t cursor) = 0;
    // Tells the platform to rebuild the space's index.
    virtual void reset(const Uuid& space_id) = 0;
};

// Requests per space and pass; a longer backlog is caught up over later passes.
inline constexpr int kSnippetRequestsPerSpace = 20;

// Reads each synced space's snippet feed from its stored cursor, at the end of a full sync
// pass. "FORBIDDEN" and "NOT_FOUND" skip the space; "SNAPSHOT_REQUIRED" resets it and reads
// again from 0; any other failure ends the pass. What was handed over and stored stays.
boost::asio::awaitable<Result<void>> snippet_pass(ApiClient& api, SnippetHost& host);

}  // namespace lodra::remote
