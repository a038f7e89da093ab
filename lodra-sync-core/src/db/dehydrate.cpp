/*
 * Stores a per-item dehydration queue in `queue_dehydrate` and reads the two folder-exclusion
 * generation settings. `enqueue` and `cancel` upsert one row per item, keyed by `item_id`, and
 * each write sets `not_before` back to 0 so the row is due at once. A worker reads due rows with
 * `page`, pushes a row later with `defer`, brings a live row forward with `wake`, and drops it
 * with `remove`. `has_work` checks the upload queue, the download queue and `staged` for other
 * pending work on the same item.
 */
#include "lodra/core/db/dehydrate.hpp"

#include "lodra/core/db/settings.hpp"

namespace lodra::db::dehydrate {
namespace {

Result<Entry> decode(const Stmt& s) {
    Entry e;
    e.item_id = ItemId(LODRA_TRY(s.int64(0)));
    e.generation = LODRA_TRY(s.int64(1));
    // Any nonzero integer counts as cancelled.
    e.cancelled = LODRA_TRY(s.int64(2)) != 0;
    return e;
}

// A setting read as a number; a value of any other shape (another type included) is none.
Result<std::optional<std::int64_t>> number_setting(Conn& c, std::string_view key) {
    std::optional<std::optional<std::int64_t>> v = LODRA_TRY(c.query_one<std::optional<std::int64_t>>(
        "SELECT value FROM settings WHERE key = ?1",
        [](const Stmt& s) -> Result<std::optional<std::int64_t>> {
            Result<std::string> text = s.text(0);
            if (!text) return std::optional<std::int64_t>{};
            return settings::parse_i64(*text);
        },
        key));
    // The outer optional is empty when no settings row exists, so a missing key also collapses to
    // none here.
    return v.value_or(std::nullopt);
}

}  // namespace

Result<std::int64_t> generation(Conn& c) {
    std::optional<std::int64_t> v = LODRA_TRY(number_setting(c, "exclusions.folder_generation"));
    // A missing or non-numeric setting reads as generation 0.
    return v.value_or(0);
}

Result<std::optional<std::int64_t>> applied(Conn& c) {
    // Unlike `generation`, this gives no default, so a caller can tell a setting that was never
    // written apart from a stored 0.
    return number_setting(c, "exclusions.folder_generation_applied");
}

Result<void> enqueue(Conn& c, ItemId item, std::int64_t generation) {
    // The WHERE on the upsert makes a re-enqueue at the same generation a no-op that keeps the
    // row's `cancelled` and `not_before`. Example: a row at generation 3 with cancelled=1 stays
    // cancelled after enqueue(item, 3), but enqueue(item, 4) revives it with cancelled=0 and
    // not_before=0.
    return c.run(
        "INSERT INTO queue_dehydrate(item_id,generation) VALUES(?1,?2)\n"
        "ON CONFLICT(item_id) DO UPDATE SET generation=excluded.generation,cancelled=0,not_before=0\n"
        "WHERE queue_dehydrate.generation <> excluded.generation",
        item, generation);
}

Result<void> cancel(Conn& c, ItemId item, std::int64_t generation) {
    // Unlike `enqueue`, this overwrites even at the same generation, and it clears `not_before` so
    // the cancelled row is due at once.
    return c.run(
        "INSERT INTO queue_dehydrate(item_id,generation,cancelled) VALUES(?1,?2,1)\n"
        "ON CONFLICT(item_id) DO UPDATE SET generation=excluded.generation,cancelled=1,not_before=0",
        item, generation);
}

Result<std::optional<Entry>> get(Conn& c, ItemId item) {
    return c.query_one<Entry>("SELECT item_id,generation,cancelled FROM queue_dehydrate WHERE item_id=?1", decode,
                              item);
}

Result<std::vector<Entry>> page(Conn& c, ItemId after, Timestamp now) {
    // Keyset paging: pass the last `item_id` of the previous page as `after`, starting from 0 or
    // lower. Rows deferred past `now` are skipped, and cancelled rows are included.
    return c.query_all<Entry>(
        "SELECT item_id,generation,cancelled FROM queue_dehydrate\n"
        "WHERE item_id>?1 AND not_before<=?2 ORDER BY item_id LIMIT 256",
        decode, after, now);
}

Result<void> defer(Conn& c, ItemId item, Timestamp not_before) {
    return c.run("UPDATE queue_dehydrate SET not_before=?2 WHERE item_id=?1", item, not_before);
}

Result<bool> wake(Conn& c, ItemId item) {
    std::int64_t n =
        LODRA_TRY(c.execute("UPDATE queue_dehydrate SET not_before=0 WHERE item_id=?1 AND cancelled=0", item));
    // False when the item has no row or its row is cancelled, because only non-cancelled rows are
    // updated.
    return n > 0;
}

Result<void> remove(Conn& c, ItemId item) { return c.run("DELETE FROM queue_dehydrate WHERE item_id=?1", item); }

Result<bool> any_due(Conn& c, Timestamp now) {
    // Cancelled rows count as due too, since nothing filters on `cancelled`.
    return c.query_row<bool>("SELECT EXISTS(SELECT 1 FROM queue_dehydrate WHERE not_before<=?1)", bool_column, now);
}

Result<bool> has_work(Conn& c, ItemId item) {
    // True if the item has a queued upload, a queued download or a staged row.
    return c.query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM queue_upload WHERE item_id=?1)\n"
        "OR EXISTS(SELECT 1 FROM queue_download WHERE item_id=?1)\n"
        "OR EXISTS(SELECT 1 FROM staged WHERE item_id=?1)",
        bool_column, item);
}

}  // namespace lodra::db::dehydrate
