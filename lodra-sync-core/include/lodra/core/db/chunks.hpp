#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// Where a chunk's bytes lie in local files (`chunks_local`), so that a download can copy a
// chunk from disk instead of fetching it. One place per (hash, item).
namespace lodra::db::chunks {

// Rows the engine's housekeeping keeps.
inline constexpr std::uint64_t kKeptPlaces = 250'000;

struct LocalChunk {
    ItemId item_id;
    std::int64_t offset = 0;  // in the item's file
    std::uint32_t len = 0;

    friend bool operator==(const LocalChunk&, const LocalChunk&) = default;
};

// Writes one place, replacing the item's earlier place of the hash.
Result<void> record(Conn& c, const ChunkHash& hash, ItemId item, std::int64_t offset, std::uint32_t len,
                    std::int64_t last_used);
// Up to `limit` places, most recently used first.
Result<std::vector<LocalChunk>> find(Conn& c, const ChunkHash& hash, std::int64_t limit);
Result<bool> known(Conn& c, const ChunkHash& hash);
Result<void> touch(Conn& c, const ChunkHash& hash, ItemId item, std::int64_t last_used);
Result<void> forget(Conn& c, const ChunkHash& hash, ItemId item);
// Every place in the item's file: its content changed or it went away.
Result<void> forget_item(Conn& c, ItemId item);
Result<std::int64_t> count(Conn& c);
// Drops the least recently used places down to `keep` (rows sharing the cut-off time all
// go, so a few more may); returns the number deleted.
Result<std::int64_t> trim(Conn& c, std::uint64_t keep);

}  // namespace lodra::db::chunks
