#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lodra/common/hash.hpp"
#include "lodra/devserver/model.hpp"
#include "lodra/devserver/router.hpp"

namespace lodra::devserver {

// A fault played on the next chunk request of one kind, in the order they were queued.
struct ChunkFault {
    enum class Kind {
        Cut,          // announce the whole body, send `bytes` of it, close
        IgnoreRange,  // answer 200 with the whole chunk whatever Range asks for
        Unavailable,  // 503 "CHUNK_UNAVAILABLE"
        RateLimited,  // 429 "RATE_LIMITED" with "Retry-After: seconds"
        GrantInvalid, // 403 "CHUNK_GRANT_INVALID" whatever grant was sent
    };
    Kind kind = Kind::Unavailable;
    std::uint64_t bytes = 0;
    std::uint32_t seconds = 0;

    static ChunkFault cut(std::uint64_t after_bytes) { return {Kind::Cut, after_bytes, 0}; }
    static ChunkFault ignore_range() { return {Kind::IgnoreRange, 0, 0}; }
    static ChunkFault unavailable() { return {Kind::Unavailable, 0, 0}; }
    static ChunkFault rate_limited(std::uint32_t retry_after) { return {Kind::RateLimited, 0, retry_after}; }
    static ChunkFault grant_invalid() { return {Kind::GrantInvalid, 0, 0}; }
};

// Content-addressed chunk storage with the chunk routes under "/api/v1":
//   POST /chunks/check   which of up to 1000 hashes are missing
//   PUT  /chunks/{hash}  1 byte to 8 MiB whose BLAKE3 must equal {hash} ("CHUNK_HASH_MISMATCH")
//   GET  /chunks/{hash}  with "X-Chunk-Grant" naming a live grant that covers the hash
//                        ("CHUNK_GRANT_INVALID" otherwise); honours "Range: bytes=N-"
// Every route needs a device token of the Model. Thread-safe; the routes hold the state, so
// a ChunkStore may be dropped before its server.
class ChunkStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::uint64_t kMaxChunk = 8u << 20;
    static constexpr std::size_t kMaxCheck = 1000;

    explicit ChunkStore(const Model& model);

    void install(Router& router);

    // Stores bytes directly (fixtures); returns their hash.
    ChunkHash put(std::string bytes);
    bool has(const ChunkHash& hash) const;
    std::shared_ptr<const std::string> get(const ChunkHash& hash) const;  // null when absent
    void erase(const ChunkHash& hash);
    std::size_t size() const;

    // A fresh grant for these hashes, valid for `ttl` on the store's clock.
    std::string issue_grant(std::vector<ChunkHash> hashes, std::chrono::seconds ttl = std::chrono::hours(1));
    // Every grant handed out so far becomes invalid.
    void revoke_grants();
    // Replaces the clock grants expire by (steady_clock::now by default).
    void set_clock(Clock clock);

    void fault_next_get(ChunkFault fault);
    void fault_next_put(ChunkFault fault);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lodra::devserver
