/*
 * Reads and writes the `items` table along with its side tables `item_doc`, `pending_parents` and
 * the queues. Whole rows always come through `LODRA_ITEM_SELECT` and `decode`, which must agree
 * column for column. Paged readers use keyset paging, `id > after ORDER BY id LIMIT n`, so a
 * caller passes the last id it saw. Subtree statements share a recursive CTE bounded at depth 4096
 * with a check that reports a cut-short tree, so callers get an error instead of a partial answer.
 * Upward walks are bounded by `kMaxChainNames` steps or depth 4096, and `item_doc` readers fall
 * back to none or false on schemas older than 11.
 */
#include "lodra/core/db/items.hpp"

#include "lodra/common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace lodra::db::items {
namespace {

// The column order here fixes the indices 0..15 that `decode` reads.
#define LODRA_ITEM_SELECT                                                                                     \
    "SELECT id, space_id, node_id, parent_id, name, kind, size, mtime, content_hash, version_id, local_state, " \
    "pin, file_id, local_size, local_mtime, last_used"

// The subtree of ?1 (the item included), bounded so that a parent cycle cannot recurse for ever.
#define LODRA_SUBTREE                                                              \
    "WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 UNION ALL "                    \
    "SELECT i.id, sub.depth + 1 FROM items i JOIN sub ON i.parent_id = sub.id "    \
    "WHERE sub.depth < 4096) "
// True when the bound cut the subtree short: some item lies below the deepest level reached.
#define LODRA_SUBTREE_TOO_DEEP \
    "EXISTS (SELECT 1 FROM sub JOIN items i ON i.parent_id = sub.id WHERE sub.depth = 4096)"

// Changing `kMaxTreeDepth` needs the literal 4096 changed in every statement here as well.
static_assert(kMaxTreeDepth == 4096, "the recursive statements spell the bound out");

Result<std::optional<ChunkHash>> opt_hash(const Stmt& s, int col) {
    // A NULL column means no hash.
    if (s.is_null(col)) return std::optional<ChunkHash>{};
    Blob b = LODRA_TRY(s.blob_view(col));
    // A hash of another length is treated as unknown rather than failing the row.
    return ChunkHash::from_slice(b);
}

Result<std::optional<Timestamp>> opt_time(const Stmt& s, int col) {
    std::optional<std::int64_t> v = LODRA_TRY(s.opt_int64(col));
    if (!v) return std::optional<Timestamp>{};
    return std::optional<Timestamp>(Timestamp(*v));
}

Result<ItemRow> decode(const Stmt& s) {
    ItemRow r;
    r.id = ItemId(LODRA_TRY(s.int64(0)));
    r.space_id = LODRA_TRY(s.uuid(1));
    r.node_id = LODRA_TRY(s.opt_uuid(2));
    r.parent_id = LODRA_TRY(s.opt_item_id(3));
    r.name = LODRA_TRY(s.text(4));
    r.kind = static_cast<ItemKind>(LODRA_TRY(s.int_in(5, 0, 1)));
    r.size = LODRA_TRY(s.int64(6));
    r.mtime = Timestamp(LODRA_TRY(s.int64(7)));
    r.content_hash = LODRA_TRY(opt_hash(s, 8));
    r.version_id = LODRA_TRY(s.opt_uuid(9));
    r.local_state = static_cast<LocalState>(LODRA_TRY(s.int_in(10, 0, 4)));
    r.pin = static_cast<Pin>(LODRA_TRY(s.int_in(11, 0, 2)));
    r.file_id = LODRA_TRY(s.opt_int64(12));
    r.local_size = LODRA_TRY(s.opt_int64(13));
    r.local_mtime = LODRA_TRY(opt_time(s, 14));
    r.last_used = Timestamp(LODRA_TRY(s.int64(15)));
    return r;
}

Result<ItemId> decode_id(const Stmt& s) {
    std::int64_t v = LODRA_TRY(s.int64(0));
    return ItemId(v);
}

Result<bool> single_bool(Conn& c, std::string_view sql, ItemId id) {
    // A query that returns no row reads as false.
    std::optional<bool> v = LODRA_TRY(c.query_one<bool>(sql, bool_column, id));
    return v.value_or(false);
}

// First schema with `item_doc`. An observer may read an older file, which holds no flags.
constexpr std::uint32_t kDocVersion = 11;

Result<bool> has_item_doc(Conn& c) {
    // Example: schema 10 has no `item_doc`, while schema 11 and later have it.
    std::uint32_t version = LODRA_TRY(schema_version(c));
    return version >= kDocVersion;
}

Error too_deep(ItemId id) {
    return Error::invalid(fmt::format("item {}: subtree deeper than {} levels", id.value, kMaxTreeDepth));
}

// Runs a subtree predicate whose second column reports a cut-short tree.
Result<bool> subtree_predicate(Conn& c, std::string_view sql, ItemId id) {
    struct Answer {
        bool found;
        bool too_deep;
    };
    std::optional<Answer> a = LODRA_TRY(c.query_one<Answer>(
        sql,
        [](const Stmt& s) -> Result<Answer> {
            bool found = LODRA_TRY(s.int64(0)) != 0;
            bool deep = LODRA_TRY(s.int64(1)) != 0;
            return Answer{found, deep};
        },
        id));
    // A cut-short tree is an error even when `found` is true, because the part below the bound was
    // never searched. No row reads as false.
    if (a && a->too_deep) return unexpected(too_deep(id));
    return a && a->found;
}

}  // namespace

std::pair<std::int64_t, Timestamp> ItemRow::shown_size_and_mtime() const {
    // Relies on the order of the `LocalState` values: only files in a state after `Hydrated` show
    // their local size and mtime, each falling back to the remote value when unset. Directories,
    // and files in `Hydrated` or earlier states, always show the remote values.
    if (kind == ItemKind::File && static_cast<int>(local_state) > static_cast<int>(LocalState::Hydrated)) {
        return {local_size.value_or(size), local_mtime.value_or(mtime)};
    }
    return {size, mtime};
}

// ---- row lookups and pages

Result<std::optional<ItemRow>> get(Conn& c, ItemId id) {
    // None when no row has this id.
    return c.query_one<ItemRow>(LODRA_ITEM_SELECT " FROM items WHERE id = ?1", decode, id);
}

Result<std::optional<ItemRow>> by_node(Conn& c, const Uuid& node_id) {
    return c.query_one<ItemRow>(LODRA_ITEM_SELECT " FROM items WHERE node_id = ?1", decode, node_id);
}

Result<std::optional<ItemRow>> by_file_id(Conn& c, const Uuid& space_id, std::int64_t file_id) {
    // `file_id` binds as ?1 and `space_id` as ?2. With no ORDER BY, it is not fixed which row
    // comes back if several match.
    return c.query_one<ItemRow>(LODRA_ITEM_SELECT " FROM items WHERE file_id = ?1 AND space_id = ?2 LIMIT 1", decode,
                                file_id, space_id);
}

Result<std::optional<ItemRow>> child_by_name(Conn& c, ItemId parent, std::string_view name) {
    // Matches the name byte for byte, unlike `name_taken`, which ignores case.
    return c.query_one<ItemRow>(LODRA_ITEM_SELECT " FROM items WHERE parent_id = ?1 AND name = ?2 LIMIT 1", decode,
                                parent, name);
}

Result<ItemRow> require(Conn& c, ItemId id) {
    std::optional<ItemRow> row = LODRA_TRY(get(c, id));
    // Turns a missing row into a not_found error that names the id.
    if (!row) return unexpected(Error::not_found(fmt::format("item {}", id.value)));
    return std::move(*row);
}

Result<std::vector<ItemRow>> page(Conn& c, ItemId after, std::int64_t limit) {
    return c.query_all<ItemRow>(LODRA_ITEM_SELECT " FROM items WHERE id > ?1 ORDER BY id LIMIT ?2", decode, after,
                                limit);
}

Result<std::vector<ItemRow>> children(Conn& c, ItemId parent, ItemId after, std::int64_t limit) {
    return c.query_all<ItemRow>(
        LODRA_ITEM_SELECT " FROM items WHERE parent_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3", decode, parent, after,
        limit);
}

Result<std::vector<ItemRow>> unsynced_in_space(Conn& c, const Uuid& space_id, ItemId after, std::int64_t limit) {
    // Leaves out rows with no parent. A row qualifies if its `local_state` code is 2, 3 or 4, or
    // if it has no `node_id` yet.
    return c.query_all<ItemRow>(LODRA_ITEM_SELECT
                                " FROM items WHERE space_id = ?1 AND id > ?2 AND parent_id IS NOT NULL AND "
                                "(local_state IN (2, 3, 4) OR node_id IS NULL) ORDER BY id LIMIT ?3",
                                decode, space_id, after, limit);
}

Result<std::vector<ItemRow>> dehydrate_candidates(Conn& c, Timestamp before, ItemId after, std::int64_t limit) {
    // Filters on raw codes: `local_state` 1, `kind` 1, and last use strictly before `before`.
    return c.query_all<ItemRow>(
        LODRA_ITEM_SELECT
        " FROM items WHERE local_state = 1 AND kind = 1 AND last_used < ?1 AND id > ?2 ORDER BY id LIMIT ?3",
        decode, before, after, limit);
}

Result<std::vector<ItemRow>> stale(Conn& c, bool remote, const Uuid& space_id, std::int64_t generation, ItemId after,
                                   std::int64_t limit) {
    // The remote pass compares `remote_gen` and only takes rows that have a `node_id`. The local
    // pass compares `scan_gen`. Both leave out rows with no parent and return rows whose stored
    // generation is below `generation`.
    if (remote) {
        return c.query_all<ItemRow>(LODRA_ITEM_SELECT
                                    " FROM items WHERE space_id = ?1 AND remote_gen < ?2 AND id > ?3 AND parent_id IS "
                                    "NOT NULL AND node_id IS NOT NULL ORDER BY id LIMIT ?4",
                                    decode, space_id, generation, after, limit);
    }
    return c.query_all<ItemRow>(LODRA_ITEM_SELECT
                                " FROM items WHERE space_id = ?1 AND scan_gen < ?2 AND id > ?3 AND parent_id IS NOT "
                                "NULL ORDER BY id LIMIT ?4",
                                decode, space_id, generation, after, limit);
}

// ---- single values and predicates

Result<std::optional<ItemId>> id_by_node(Conn& c, const Uuid& node_id) {
    return c.query_one<ItemId>("SELECT id FROM items WHERE node_id = ?1", decode_id, node_id);
}

Result<std::int64_t> count(Conn& c) {
    std::optional<std::int64_t> n =
        LODRA_TRY(c.query_one<std::int64_t>("SELECT count(*) FROM items", int_column));
    // An empty result reads as 0.
    return n.value_or(0);
}

Result<std::int64_t> scan_gen(Conn& c, ItemId id) {
    std::optional<std::int64_t> n = LODRA_TRY(c.query_one<std::int64_t>(
        "SELECT scan_gen FROM items WHERE id = ?1", int_column, id));
    // An unknown id reads as scan generation 0, the same as a stored 0.
    return n.value_or(0);
}

Result<std::optional<Timestamp>> retain_until(Conn& c, ItemId id) {
    bool table = LODRA_TRY(has_item_doc(c));
    if (!table) return std::optional<Timestamp>{};
    std::optional<std::optional<Timestamp>> v = LODRA_TRY(c.query_one<std::optional<Timestamp>>(
        "SELECT retain_until FROM item_doc WHERE item_id = ?1", [](const Stmt& s) { return opt_time(s, 0); }, id));
    // None on an older schema, when the item has no `item_doc` row, or when `retain_until` is
    // NULL.
    return v.value_or(std::nullopt);
}

Result<bool> name_taken(Conn& c, ItemId parent, std::string_view name, std::optional<ItemId> except) {
    // The comparison ignores case: both sides pass through `unicode::to_lower`, and every child of
    // `parent` is checked in turn. Example: "report.TXT" is taken when a sibling is named
    // "Report.txt". `except` skips one id, so renaming an item to a case variant of its own name
    // is not a clash.
    const std::string wanted = unicode::to_lower(name);
    Result<Stmt> st = c.prepare("SELECT id, name FROM items WHERE parent_id = ?1");
    if (!st) return unexpected(std::move(st).error());
    st->bind(1, parent);
    for (;;) {
        bool row = LODRA_TRY(st->step());
        // The children ran out with no match.
        if (!row) return false;
        std::int64_t id = LODRA_TRY(st->int64(0));
        if (except && except->value == id) continue;
        std::string child = LODRA_TRY(st->text(1));
        if (unicode::to_lower(child) == wanted) return true;
    }
}

Result<bool> is_same_or_ancestor(Conn& c, ItemId ancestor, ItemId item) {
    // The item and up to kMaxChainNames ancestors are compared, with one read per step up.
    ItemId current = item;
    for (int reads = 0;; ++reads) {
        if (current == ancestor) return true;
        // Reaching the step limit answers false, not an error, so an ancestor further up than
        // `kMaxChainNames` steps is not found.
        if (reads == kMaxChainNames) return false;
        std::optional<std::optional<ItemId>> parent = LODRA_TRY(c.query_one<std::optional<ItemId>>(
            "SELECT parent_id FROM items WHERE id = ?1", [](const Stmt& s) { return s.opt_item_id(0); }, current));
        // An unknown id or a root ends the walk with false.
        if (!parent || !*parent) return false;
        current = **parent;
    }
}

Result<bool> subtree_has_download(Conn& c, ItemId id) {
    return subtree_predicate(
        c,
        LODRA_SUBTREE "SELECT EXISTS (SELECT 1 FROM queue_download WHERE item_id IN (SELECT id FROM sub)), "
                      LODRA_SUBTREE_TOO_DEEP,
        id);
}

Result<bool> subtree_has_unsynced(Conn& c, ItemId id) {
    return subtree_predicate(c,
                             LODRA_SUBTREE
                             "SELECT EXISTS (SELECT 1 FROM items WHERE id IN (SELECT id FROM sub) AND local_state IN "
                             "(2, 3, 4)), " LODRA_SUBTREE_TOO_DEEP,
                             id);
}

// Being held is inherited: the item counts as held if it, or any ancestor within 4096 levels, has
// `held` = 1 in `item_doc`. No too-deep check is made, so a hold above that depth is not seen.
Result<bool> held(Conn& c, ItemId id) {
    bool table = LODRA_TRY(has_item_doc(c));
    if (!table) return false;
    // Nothing held anywhere (the common case): no walk.
    std::optional<bool> any =
        LODRA_TRY(c.query_one<bool>("SELECT EXISTS (SELECT 1 FROM item_doc WHERE held = 1)", bool_column));
    if (!any.value_or(false)) return false;
    return single_bool(c,
                       "WITH RECURSIVE up(id, depth) AS (\n"
                       "SELECT ?1, 0\n"
                       "UNION ALL\n"
                       "SELECT i.parent_id, up.depth + 1 FROM items i JOIN up ON i.id = up.id\n"
                       "WHERE i.parent_id IS NOT NULL AND up.depth < 4096\n"
                       ")\n"
                       "SELECT EXISTS (SELECT 1 FROM item_doc d JOIN up ON d.item_id = up.id WHERE d.held = 1)",
                       id);
}

Result<std::vector<ItemId>> subtree_ids(Conn& c, ItemId id, std::uint64_t limit) {
    // SQLite binds signed 64-bit values, so the unsigned limit is capped first. Example:
    // UINT64_MAX becomes INT64_MAX.
    const auto clamped = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // Ordering by depth returns shallower levels first, so a limit cuts off the deepest items. No
    // too-deep check is made here, so a tree past depth 4096 comes back cut short without an
    // error.
    return c.query_all<ItemId>(
        "WITH RECURSIVE sub(id, depth) AS (\n"
        "SELECT ?1, 0\n"
        "UNION ALL\n"
        "SELECT i.id, sub.depth + 1 FROM items i JOIN sub ON i.parent_id = sub.id\n"
        "WHERE sub.depth < 4096\n"
        ")\n"
        "SELECT id FROM sub ORDER BY depth LIMIT ?2",
        decode_id, id, clamped);
}

// Walks from the item up to its root, collecting names, then joins them in reverse with '/'.
// Example: root "A", child "B", item "c.txt" gives names [c.txt, B, A] and the path "A/B/c.txt",
// with the root's name included. The pin is the one on the nearest row in the chain, counting the
// item itself first, whose code is 1 or 2; other codes are passed over.
Result<Ancestry> ancestry(Conn& c, ItemId id) {
    struct Link {
        std::optional<ItemId> parent;
        std::string name;
        std::int64_t pin;
    };
    std::vector<std::string> names;
    std::optional<Pin> pin;
    ItemId current = id;
    for (;;) {
        // Reaching `kMaxChainNames` names before a root is found is an error, which also stops a
        // parent cycle.
        if (names.size() >= static_cast<std::size_t>(kMaxChainNames)) {
            return unexpected(Error::invalid(fmt::format("item {}: parent chain too deep", id.value)));
        }
        std::optional<Link> link = LODRA_TRY(c.query_one<Link>(
            "SELECT parent_id, name, pin FROM items WHERE id = ?1",
            [](const Stmt& s) -> Result<Link> {
                Link l;
                l.parent = LODRA_TRY(s.opt_item_id(0));
                l.name = LODRA_TRY(s.text(1));
                l.pin = LODRA_TRY(s.int64(2));
                return l;
            },
            current));
        if (!link) {
            // A parent id that points to no row breaks the chain, and the error names both that id
            // and the item the walk began from.
            return unexpected(Error::not_found(fmt::format("item {} (ancestor of {})", current.value, id.value)));
        }
        names.push_back(std::move(link->name));
        if (!pin && (link->pin == 1 || link->pin == 2)) pin = static_cast<Pin>(link->pin);
        if (!link->parent) break;
        current = *link->parent;
    }
    Ancestry out;
    out.pin = pin;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin()) out.path.push_back('/');
        out.path.append(*it);
    }
    return out;
}

Result<std::string> rel_path(Conn& c, ItemId id) {
    Ancestry a = LODRA_TRY(ancestry(c, id));
    return std::move(a.path);
}

// ---- writes

Result<ItemId> insert(Conn& c, const NewItem& n) {
    LODRA_TRY(require_utf8(n.name, "item name"));
    // The new id is one above the larger of the meta `item_id_high_water` value and the highest
    // `item_id` in `eviction_leases`, so it does not reuse an id that a current lease refers to.
    // Example: high water 40 and highest lease item 52 give id 53.
    LODRA_TRY(c.run("INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, content_hash,\n"
                    "version_id, local_state) VALUES (\n"
                    "(SELECT MAX(value,COALESCE((SELECT MAX(item_id) FROM eviction_leases),0))+1\n"
                    "FROM meta WHERE key='item_id_high_water'),\n"
                    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                    n.space_id, n.node_id, n.parent_id, n.name, static_cast<std::int64_t>(n.kind), n.size, n.mtime,
                    n.content_hash, n.version_id, static_cast<std::int64_t>(n.local_state)));
    // Returns the rowid SQLite reports for this insert.
    return ItemId(c.last_insert_rowid());
}

Result<void> update_remote(Conn& c, ItemId id, std::optional<ItemId> parent, std::string_view name, std::int64_t size,
                           Timestamp mtime, const std::optional<ChunkHash>& content_hash,
                           const std::optional<Uuid>& version_id) {
    LODRA_TRY(require_utf8(name, "item name"));
    // Replaces location and remote metadata only. `local_state`, `pin` and the local stat fields
    // are left alone.
    return c.run(
        "UPDATE items SET parent_id = ?2, name = ?3, size = ?4, mtime = ?5, content_hash = ?6, version_id = ?7 "
        "WHERE id = ?1",
        id, parent, name, size, mtime, content_hash, version_id);
}

Result<void> set_location(Conn& c, ItemId id, std::optional<ItemId> parent, std::string_view name) {
    LODRA_TRY(require_utf8(name, "item name"));
    return c.run("UPDATE items SET parent_id = ?2, name = ?3 WHERE id = ?1", id, parent, name);
}

Result<void> set_node(Conn& c, ItemId id, const std::optional<Uuid>& node_id) {
    return c.run("UPDATE items SET node_id = ?2 WHERE id = ?1", id, node_id);
}

Result<void> set_state(Conn& c, ItemId id, LocalState state) {
    return c.run("UPDATE items SET local_state = ?2 WHERE id = ?1", id, static_cast<std::int64_t>(state));
}

Result<void> set_pin(Conn& c, ItemId id, Pin pin) {
    return c.run("UPDATE items SET pin = ?2 WHERE id = ?1", id, static_cast<std::int64_t>(pin));
}

Result<void> set_local_stat(Conn& c, ItemId id, std::optional<std::int64_t> file_id,
                            std::optional<std::int64_t> local_size, std::optional<Timestamp> local_mtime) {
    // All three fields are overwritten, so passing none stores NULL.
    return c.run("UPDATE items SET file_id = ?2, local_size = ?3, local_mtime = ?4 WHERE id = ?1", id, file_id,
                 local_size, local_mtime);
}

Result<void> touch_used(Conn& c, ItemId id, Timestamp when) {
    return c.run("UPDATE items SET last_used = ?2 WHERE id = ?1", id, when);
}

Result<void> set_scan_gen(Conn& c, ItemId id, std::int64_t generation) {
    return c.run("UPDATE items SET scan_gen = ?2 WHERE id = ?1", id, generation);
}

Result<void> set_remote_gen(Conn& c, ItemId id, std::int64_t generation) {
    return c.run("UPDATE items SET remote_gen = ?2 WHERE id = ?1", id, generation);
}

Result<std::int64_t> delete_subtree(Conn& c, ItemId id) {
    // Refuse a cut-short tree before touching anything: deleting only its top would orphan the rest.
    bool deep = LODRA_TRY(single_bool(c, LODRA_SUBTREE "SELECT " LODRA_SUBTREE_TOO_DEEP, id));
    if (deep) return unexpected(too_deep(id));
    // Rows that refer to the subtree are deleted before the items themselves. The returned count
    // covers only deleted `items` rows.
    LODRA_TRY(c.run(LODRA_SUBTREE "DELETE FROM chunks_local WHERE item_id IN (SELECT id FROM sub)", id));
    LODRA_TRY(c.run(LODRA_SUBTREE "DELETE FROM queue_download WHERE item_id IN (SELECT id FROM sub)", id));
    // Queued delete jobs of the subtree must still reach the server.
    LODRA_TRY(c.run(LODRA_SUBTREE "DELETE FROM queue_upload WHERE item_id IN (SELECT id FROM sub) AND op != 4", id));
    LODRA_TRY(c.run(LODRA_SUBTREE "DELETE FROM pending_parents WHERE item_id IN (SELECT id FROM sub)", id));
    return c.execute(LODRA_SUBTREE "DELETE FROM items WHERE id IN (SELECT id FROM sub)", id);
}

Result<bool> set_doc(Conn& c, ItemId id, bool held, std::optional<Timestamp> retain_until) {
    // A NULL `held` reads as false, and no row leaves `before` empty, which also counts as false.
    std::optional<bool> before = LODRA_TRY(c.query_one<bool>(
        "SELECT held FROM item_doc WHERE item_id = ?1",
        [](const Stmt& s) -> Result<bool> {
            if (s.is_null(0)) return false;
            std::int64_t v = LODRA_TRY(s.int64(0));
            return v != 0;
        },
        id));
    // A row is kept only while it carries something, either held or a `retain_until`. Otherwise it
    // is deleted.
    if (held || retain_until) {
        LODRA_TRY(c.run("INSERT INTO item_doc (item_id, held, retain_until) VALUES (?1, ?2, ?3)\n"
                        "ON CONFLICT (item_id) DO UPDATE SET held = ?2, retain_until = ?3",
                        id, held, retain_until));
    } else {
        LODRA_TRY(c.run("DELETE FROM item_doc WHERE item_id = ?1", id));
    }
    // Reports whether `held` changed. Example: with no row, set_doc(id, true, none) inserts a row
    // and returns true. A later set_doc(id, false, none) deletes the row and returns true.
    return held != before.value_or(false);
}

Result<void> add_pending_parent(Conn& c, ItemId item, const Uuid& parent_node_id) {
    // INSERT OR REPLACE overwrites any row that conflicts with this one instead of failing.
    return c.run("INSERT OR REPLACE INTO pending_parents (item_id, parent_node_id) VALUES (?1, ?2)", item,
                 parent_node_id);
}

Result<void> clear_pending_parent(Conn& c, ItemId item) {
    return c.run("DELETE FROM pending_parents WHERE item_id = ?1", item);
}

Result<std::vector<PendingParent>> pending_parents(Conn& c, ItemId after, std::int64_t limit) {
    // Keyset paging by `item_id`, like the other paged readers.
    return c.query_all<PendingParent>(
        "SELECT item_id, parent_node_id FROM pending_parents WHERE item_id > ?1 ORDER BY item_id LIMIT ?2",
        [](const Stmt& s) -> Result<PendingParent> {
            std::int64_t item = LODRA_TRY(s.int64(0));
            Uuid node = LODRA_TRY(s.uuid(1));
            return PendingParent{ItemId(item), node};
        },
        after, limit);
}

}  // namespace lodra::db::items
