/*
 * Maps rows of the spaces table to SpaceRow and back through fixed SQL statements on a Conn. The
 * reads select the same column list that decode reads by position. Inserts check text fields for
 * valid UTF-8 before writing, and update_remote rewrites only the fields the server reports. Every
 * single-column setter goes through set_int, which picks a fixed statement by enum, so no SQL is
 * built from input.
 */
#include "lodra/core/db/spaces.hpp"

namespace lodra::db::spaces {
namespace {

// Column order here is the contract with decode: index 0 is id and index 13 is removing, so adding
// or moving a column means changing both.
#define LODRA_SPACE_COLUMNS                                                                                   \
    "id, kind, name, permission, root_node_id, root_item_id, local_dir, cursor, synced_once, snippet_cursor, " \
    "quota_limit, quota_used, upload_block, removing"

Result<SpaceRow> decode(const Stmt& s) {
    SpaceRow r;
    r.id = LODRA_TRY(s.uuid(0));
    // int_in rejects a stored kind outside 0 to 2 before the cast, so no out-of-range Kind value
    // is produced.
    r.kind = static_cast<Kind>(LODRA_TRY(s.int_in(1, 0, 2)));
    r.name = LODRA_TRY(s.text(2));
    // permission and upload_block count as set only when stored as exactly 1, while synced_once
    // and removing treat any nonzero value as set.
    r.permission = LODRA_TRY(s.int64(3)) == 1;
    r.root_node_id = LODRA_TRY(s.uuid(4));
    r.root_item_id = LODRA_TRY(s.opt_item_id(5));
    r.local_dir = LODRA_TRY(s.text(6));
    r.cursor = LODRA_TRY(s.int64(7));
    r.synced_once = LODRA_TRY(s.int64(8)) != 0;
    r.snippet_cursor = LODRA_TRY(s.int64(9));
    r.quota_limit = LODRA_TRY(s.opt_int64(10));
    r.quota_used = LODRA_TRY(s.int64(11));
    r.upload_block = LODRA_TRY(s.int64(12)) == 1;
    r.removing = LODRA_TRY(s.int64(13)) != 0;
    return r;
}

// One fixed statement per column, so no column name is ever put together at run time.
std::string_view set_int_sql(IntColumn column) {
    switch (column) {
        case IntColumn::Cursor: return "UPDATE spaces SET cursor = ?2 WHERE id = ?1";
        case IntColumn::Removing: return "UPDATE spaces SET removing = ?2 WHERE id = ?1";
        case IntColumn::RootItemId: return "UPDATE spaces SET root_item_id = ?2 WHERE id = ?1";
        case IntColumn::SyncedOnce: return "UPDATE spaces SET synced_once = ?2 WHERE id = ?1";
        case IntColumn::UploadBlock: return "UPDATE spaces SET upload_block = ?2 WHERE id = ?1";
        case IntColumn::SnippetCursor: return "UPDATE spaces SET snippet_cursor = ?2 WHERE id = ?1";
    }
    // Reached only for a value outside the listed enumerators; set_int turns the empty view into
    // an invalid-input error.
    return {};
}

}  // namespace

Result<std::vector<SpaceRow>> all(Conn& c) {
    // Ordering by id gives callers the same row order on every call.
    return c.query_all<SpaceRow>("SELECT " LODRA_SPACE_COLUMNS " FROM spaces ORDER BY id", decode);
}

Result<std::optional<SpaceRow>> get(Conn& c, const Uuid& id) {
    return c.query_one<SpaceRow>("SELECT " LODRA_SPACE_COLUMNS " FROM spaces WHERE id = ?1", decode, id);
}

Result<void> insert(Conn& c, const SpaceRow& r) {
    LODRA_TRY(require_utf8(r.name, "space name"));
    LODRA_TRY(require_utf8(r.local_dir, "space folder"));
    // cursor, synced_once, snippet_cursor, upload_block and removing are not listed, so a new row
    // gets the table's defaults for them; the set_* helpers change them later.
    return c.run(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir, quota_limit, "
        "quota_used) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        r.id, static_cast<std::int64_t>(r.kind), r.name, r.permission, r.root_node_id, r.root_item_id, r.local_dir,
        r.quota_limit, r.quota_used);
}

Result<void> remove(Conn& c, const Uuid& id) { return c.run("DELETE FROM spaces WHERE id = ?1", id); }

// Changes only what the server reports about a space and leaves the local sync columns untouched.
Result<void> update_remote(Conn& c, const Uuid& id, std::string_view name, bool permission,
                           std::optional<std::int64_t> quota_limit, std::int64_t quota_used) {
    LODRA_TRY(require_utf8(name, "space name"));
    return c.run(
        "UPDATE spaces SET name = ?2, permission = ?3, quota_limit = ?4, quota_used = ?5 WHERE id = ?1", id, name,
        permission, quota_limit, quota_used);
}

Result<void> set_int(Conn& c, IntColumn column, const Uuid& id, std::int64_t value) {
    std::string_view sql = set_int_sql(column);
    if (sql.empty()) return unexpected(Error::invalid("unknown space column"));
    // The statements bind id as ?1 and value as ?2, matching this argument order.
    return c.run(sql, id, value);
}

Result<void> set_cursor(Conn& c, const Uuid& id, std::int64_t cursor) {
    return set_int(c, IntColumn::Cursor, id, cursor);
}
Result<void> set_removing(Conn& c, const Uuid& id, bool removing) {
    // Booleans are stored as 1 or 0, which decode reads back as set or not set.
    return set_int(c, IntColumn::Removing, id, removing ? 1 : 0);
}
Result<void> set_root_item(Conn& c, const Uuid& id, ItemId root) {
    return set_int(c, IntColumn::RootItemId, id, root.value);
}
Result<void> set_synced_once(Conn& c, const Uuid& id, bool synced) {
    return set_int(c, IntColumn::SyncedOnce, id, synced ? 1 : 0);
}
Result<void> set_quota_blocked(Conn& c, const Uuid& id, bool blocked) {
    return set_int(c, IntColumn::UploadBlock, id, blocked ? 1 : 0);
}
Result<void> set_snippet_cursor(Conn& c, const Uuid& id, std::int64_t cursor) {
    return set_int(c, IntColumn::SnippetCursor, id, cursor);
}

}  // namespace lodra::db::spaces
