/*
 * Keeps eviction leases in `eviction_leases`, a table that exists only from schema 5. The readers
 * `active`, `leases` and `any_unknown` check the schema first and return false or an empty list on
 * older files. Each lease is addressed by its operation string and carries a JSON snapshot of the
 * `Item`; `add` encodes the snapshot and `decode` parses it back. A lease is opened with `add`,
 * may be flagged with `set_unknown`, is committed through `detail::mark_committed`, and keeps its
 * row until `remove`. `has_room` allows at most two rows, and `leases` reads at most two.
 */
#include "lodra/core/db/eviction.hpp"

#include "lodra/common/json/codec.hpp"

namespace lodra::db::eviction {
namespace {

// First schema with the lease table.
constexpr std::uint32_t kLeaseVersion = 5;

Result<bool> has_leases_table(Conn& c) {
    std::uint32_t version = LODRA_TRY(schema_version(c));
    // Example: schema 4 reports no table, while schema 5 and later report one.
    return version >= kLeaseVersion;
}

Result<Lease> decode(const Stmt& s) {
    Lease l;
    l.item_id = ItemId(LODRA_TRY(s.int64(0)));
    l.operation = LODRA_TRY(s.text(1));
    l.local_generation = LODRA_TRY(s.int64(2));
    l.selection_generation = LODRA_TRY(s.opt_int64(3));
    l.last_used = Timestamp(LODRA_TRY(s.int64(4)));
    // Any nonzero integer counts as committed.
    l.committed = LODRA_TRY(s.int64(5)) != 0;
    std::string snapshot = LODRA_TRY(s.text(6));
    auto item = json::decode<Item>(snapshot);
    // A snapshot that does not decode as an `Item` fails the whole row, with an error naming
    // column 6 and giving the decoder's message.
    if (!item) return unexpected(s.column_error(6, "item snapshot is not a valid item: " + item.error().to_string()));
    l.item = std::move(*item);
    return l;
}

}  // namespace

Result<std::int64_t> generation(Conn& c, ItemId item) {
    // Reads `local_generation` from `items`, not from the lease table.
    return c.query_row<std::int64_t>("SELECT local_generation FROM items WHERE id=?1", int_column, item);
}

Result<bool> active(Conn& c, ItemId item) {
    bool table = LODRA_TRY(has_leases_table(c));
    if (!table) return false;
    // Only uncommitted leases make an item active.
    return c.query_row<bool>("SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE item_id=?1 AND committed=0)",
                             bool_column, item);
}

Result<std::vector<Lease>> leases(Conn& c) {
    bool table = LODRA_TRY(has_leases_table(c));
    if (!table) return std::vector<Lease>{};
    // Oldest first by `started_at`. The limit of 2 matches the cap checked by `has_room`.
    return c.query_all<Lease>(
        "SELECT item_id,operation,local_generation,selection_generation,last_used,committed,item_snapshot\n"
        "FROM eviction_leases ORDER BY started_at LIMIT 2",
        decode);
}

Result<std::optional<Lease>> first(Conn& c) {
    std::vector<Lease> all = LODRA_TRY(leases(c));
    std::optional<Lease> out;
    // The oldest lease, or none when there are no leases or the table does not exist.
    if (!all.empty()) out.emplace(std::move(all.front()));
    return out;
}

Result<void> remove(Conn& c, std::string_view operation) {
    // Deletes by operation whether or not the lease is committed.
    return c.run("DELETE FROM eviction_leases WHERE operation=?1", operation);
}

Result<bool> has_room(Conn& c) {
    // Committed rows also count toward the two-row cap until they are removed.
    return c.query_row<bool>("SELECT count(*)<2 FROM eviction_leases", bool_column);
}

Result<void> add(Conn& c, ItemId item, std::string_view operation, std::int64_t local_generation,
                 std::optional<std::int64_t> selection_generation, Timestamp last_used, Timestamp started_at,
                 const Item& snapshot) {
    // The operation id must be valid UTF-8, and snapshot encoding must succeed, before any row is
    // written.
    LODRA_TRY(require_utf8(operation, "eviction operation id"));
    auto text = json::encode(snapshot);
    if (!text) return unexpected(Error::json(text.error()));
    // `committed` and `unknown` are not set here, so they take the table's column defaults.
    return c.run(
        "INSERT INTO eviction_leases(item_id,operation,local_generation,selection_generation,last_used,started_at,"
        "item_snapshot)\nVALUES(?1,?2,?3,?4,?5,?6,?7)",
        item, operation, local_generation, selection_generation, last_used, started_at, *text);
}

Result<void> set_unknown(Conn& c, std::string_view operation, bool unknown) {
    // Committed leases are left untouched.
    return c.run("UPDATE eviction_leases SET unknown=?2 WHERE operation=?1 AND committed=0", operation, unknown);
}

Result<bool> any_unknown(Conn& c) {
    bool table = LODRA_TRY(has_leases_table(c));
    if (!table) return false;
    // Only uncommitted leases flagged unknown count.
    return c.query_row<bool>("SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE unknown=1 AND committed=0)",
                             bool_column);
}

namespace detail {

Result<bool> open_lease(Conn& c, std::string_view operation) {
    // True only while the operation's lease exists and is still uncommitted.
    return c.query_row<bool>("SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE operation=?1 AND committed=0)",
                             bool_column, operation);
}

Result<void> mark_committed(Conn& c, std::string_view operation) {
    // Clears `unknown` along with setting `committed`, so a committed lease no longer carries the
    // flag.
    return c.run("UPDATE eviction_leases SET committed=1,unknown=0 WHERE operation=?1", operation);
}

}  // namespace detail
}  // namespace lodra::db::eviction
