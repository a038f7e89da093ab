/*
 * Keeps the staged table, with one row per item recording a local file and its size, mtime, base
 * version, shell flag and optional content hash. put replaces an item's row and hands back the
 * file name it displaced. prune drops rows whose item no longer exists and returns their file
 * names, and missing_hashes and record_hash fill in hashes in batches. project overlays a staged
 * row onto an Item, so locally staged content shows its own size, time and hash.
 */
#include "lodra/core/db/staged.hpp"

namespace lodra::db::staged {
namespace {

#define LODRA_STAGED_SELECT "SELECT item_id, file, size, mtime, base_version, shell_has, content_hash FROM staged"

// First schema with staged.content_hash.
constexpr std::uint32_t kHashVersion = 6;

Result<Staged> decode(const Stmt& s) {
    Staged r;
    r.item_id = ItemId(LODRA_TRY(s.int64(0)));
    r.file = LODRA_TRY(s.text(1));
    r.size = LODRA_TRY(s.int64(2));
    r.mtime = Timestamp(LODRA_TRY(s.int64(3)));
    r.base_version = LODRA_TRY(s.opt_uuid(4));
    r.shell_has = LODRA_TRY(s.int64(5)) != 0;
    // A NULL hash leaves content_hash empty, and missing_hashes later picks that row up.
    if (!s.is_null(6)) {
        Blob b = LODRA_TRY(s.blob_view(6));
        r.content_hash = ChunkHash::from_slice(b);  // another length reads as unknown
    }
    return r;
}

Result<std::string> decode_text(const Stmt& s) { return s.text(0); }

}  // namespace

Result<std::optional<Staged>> get(Conn& c, ItemId item) {
    return c.query_one<Staged>(LODRA_STAGED_SELECT " WHERE item_id = ?1", decode, item);
}

Result<std::optional<std::string>> put(Conn& c, const Staged& row) {
    LODRA_TRY(require_utf8(row.file, "staged file name"));
    // The previous row is read before the replace, since afterwards its file name is gone.
    std::optional<Staged> before = LODRA_TRY(get(c, row.item_id));
    LODRA_TRY(c.run("INSERT OR REPLACE INTO staged (item_id, file, size, mtime, base_version, shell_has, "
                    "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    row.item_id, row.file, row.size, row.mtime, row.base_version, row.shell_has, row.content_hash));
    std::optional<std::string> superseded;
    // Only a changed name is reported: prior file a and new file b returns a, while the same name
    // or no prior row returns nothing, so a returned name is one this item no longer points to.
    if (before && before->file != row.file) superseded = std::move(before->file);
    return superseded;
}

Result<void> remove(Conn& c, ItemId item) { return c.run("DELETE FROM staged WHERE item_id = ?1", item); }

Result<void> record_hash(Conn& c, const Staged& row, const ChunkHash& hash) {
    // Matching on file and on a NULL hash means nothing is written if the row has since moved to
    // another file or already has a hash.
    return c.run("UPDATE staged SET content_hash = ?3 WHERE item_id = ?1 AND file = ?2 AND content_hash IS NULL",
                 row.item_id, row.file, hash);
}

Result<std::vector<Staged>> missing_hashes(Conn& c) {
    // At most 64 rows per call, so a large backlog is handled over several calls.
    return c.query_all<Staged>(LODRA_STAGED_SELECT " WHERE content_hash IS NULL LIMIT 64", decode);
}

Result<bool> is_referenced(Conn& c, std::string_view file) {
    std::optional<std::string> row =
        LODRA_TRY(c.query_one<std::string>("SELECT file FROM staged WHERE file = ?1 LIMIT 1", decode_text, file));
    return row.has_value();
}

Result<std::vector<std::string>> prune(Conn& c) {
    // The select and the delete use the same orphan condition and the same 256-row limit, so each
    // call handles one batch of rows whose item is gone.
    std::vector<std::string> files = LODRA_TRY(c.query_all<std::string>(
        "SELECT file FROM staged WHERE item_id NOT IN (SELECT id FROM items) LIMIT 256", decode_text));
    if (!files.empty()) {
        LODRA_TRY(c.run("DELETE FROM staged WHERE item_id IN (SELECT item_id FROM staged WHERE item_id NOT IN "
                        "(SELECT id FROM items) LIMIT 256)"));
    }
    return files;
}

Result<bool> repoint(Conn& c, ItemId from, ItemId to) {
    std::int64_t n = LODRA_TRY(
        c.execute("UPDATE staged SET item_id = ?2, shell_has = 0, base_version = NULL WHERE item_id = ?1", from, to));
    // True only when a row was moved; the moved row starts with no base version and shell_has off
    // for its new item.
    return n > 0;
}

Result<void> project(Conn& c, Item& item) {
    // Placeholder and Hydrated items keep their own values; only other local states are overlaid.
    if (item.local_state == LocalState::Placeholder || item.local_state == LocalState::Hydrated) return {};
    std::uint32_t version = LODRA_TRY(schema_version(c));
    // Before schema version 6 there is no hash column to read, so any hash on the item is cleared
    // instead of kept.
    if (version < kHashVersion) {
        item.content_hash.reset();
        return {};
    }
    std::optional<Staged> row = LODRA_TRY(get(c, item.id));
    if (!row) return {};
    item.content_hash = row->content_hash;
    // A negative size can only come from a damaged row; show nothing rather than a huge size.
    item.size = row->size < 0 ? 0 : static_cast<std::uint64_t>(row->size);
    item.modified_at = Timestamp::clamp(row->mtime.micros());
    return {};
}

}  // namespace lodra::db::staged
