/*
 * Indexes chunks already present in local files: each row places a chunk hash at an offset and
 * length inside an item, with a last_used value for eviction. record, touch and forget maintain
 * rows, find returns the most recently used locations of a hash, and trim evicts the least
 * recently used rows down to a target count.
 */
#include "lodra/core/db/chunks.hpp"

#include <limits>

namespace lodra::db::chunks {

Result<void> record(Conn& c, const ChunkHash& hash, ItemId item, std::int64_t offset, std::uint32_t len,
                    std::int64_t last_used) {
    // OR REPLACE overwrites any row that clashes on a uniqueness constraint of chunks_local
    // instead of failing.
    return c.run(
        "INSERT OR REPLACE INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (?1, ?2, ?3, ?4, ?5)",
        hash, item, offset, static_cast<std::int64_t>(len), last_used);
}

Result<std::vector<LocalChunk>> find(Conn& c, const ChunkHash& hash, std::int64_t limit) {
    return c.query_all<LocalChunk>(
        "SELECT item_id, offset, len FROM chunks_local WHERE hash = ?1 ORDER BY last_used DESC LIMIT ?2",
        [](const Stmt& s) -> Result<LocalChunk> {
            LocalChunk p;
            p.item_id = ItemId(LODRA_TRY(s.int64(0)));
            p.offset = LODRA_TRY(s.int64(1));
            // The range check keeps the cast from the stored int64 to uint32 lossless.
            p.len = static_cast<std::uint32_t>(LODRA_TRY(s.int_in(2, 0, std::numeric_limits<std::uint32_t>::max())));
            return p;
        },
        hash, limit);
}

Result<bool> known(Conn& c, const ChunkHash& hash) {
    std::optional<std::int64_t> row =
        LODRA_TRY(c.query_one<std::int64_t>("SELECT 1 FROM chunks_local WHERE hash = ?1 LIMIT 1", int_column, hash));
    return row.has_value();
}

Result<void> touch(Conn& c, const ChunkHash& hash, ItemId item, std::int64_t last_used) {
    return c.run("UPDATE chunks_local SET last_used = ?3 WHERE hash = ?1 AND item_id = ?2", hash, item, last_used);
}

Result<void> forget(Conn& c, const ChunkHash& hash, ItemId item) {
    return c.run("DELETE FROM chunks_local WHERE hash = ?1 AND item_id = ?2", hash, item);
}

Result<void> forget_item(Conn& c, ItemId item) {
    return c.run("DELETE FROM chunks_local WHERE item_id = ?1", item);
}

Result<std::int64_t> count(Conn& c) {
    return c.query_row<std::int64_t>("SELECT count(*) FROM chunks_local", int_column);
}

Result<std::int64_t> trim(Conn& c, std::uint64_t keep) {
    const std::int64_t n = LODRA_TRY(count(c));
    // Nothing is deleted when keep is at least the row count.
    if (keep >= static_cast<std::uint64_t>(n)) return 0;
    // The last_used of the (n - keep)-th least recently used row is the cut-off.
    const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) - keep - 1);
    const std::int64_t cutoff = LODRA_TRY(c.query_row<std::int64_t>(
        "SELECT last_used FROM chunks_local ORDER BY last_used LIMIT 1 OFFSET ?1", int_column, offset));
    // Every row sharing the cut-off timestamp goes too, so more than n - keep rows can be removed.
    // E.g. n = 10, keep = 3: offset 6 picks the 7th oldest last_used; if the 8th has the same
    // value, 8 rows go and 2 remain.
    return c.execute("DELETE FROM chunks_local WHERE last_used <= ?1", cutoff);
}

}  // namespace lodra::db::chunks
