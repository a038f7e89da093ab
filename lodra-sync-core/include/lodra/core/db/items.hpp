#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Accessors of the `items` table and its companions `pending_parents` and `item_doc`.
// Every function runs on the connection as the caller holds it (inside Db::tx or Db::with)
// and opens no transaction of its own.
namespace lodra::db::items {

// Longest parent chain `ancestry` and `is_same_or_ancestor` follow.
inline constexpr int kMaxChainNames = 512;
// Deepest level the recursive subtree and ancestor queries reach.
inline constexpr int kMaxTreeDepth = 4096;

// One `items` row in the fixed column order of every row query.
struct ItemRow {
    ItemId id;
    Uuid space_id;
    std::optional<Uuid> node_id;
    std::optional<ItemId> parent_id;
    std::string name;
    ItemKind kind = ItemKind::Folder;
    std::int64_t size = 0;  // server size
    Timestamp mtime;        // server modification time
    std::optional<ChunkHash> content_hash;
    std::optional<Uuid> version_id;
    LocalState local_state = LocalState::Placeholder;
    Pin pin = Pin::Inherit;
    std::optional<std::int64_t> file_id;
    std::optional<std::int64_t> local_size;
    std::optional<Timestamp> local_mtime;
    Timestamp last_used;

    // Size and time to show: a file with unsynced local content shows its local figures
    // where recorded, everything else the server's.
    std::pair<std::int64_t, Timestamp> shown_size_and_mtime() const;

    friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

// What `insert` writes; the other columns take their schema defaults.
struct NewItem {
    Uuid space_id;
    std::optional<Uuid> node_id;
    std::optional<ItemId> parent_id;
    std::string name;
    ItemKind kind = ItemKind::Folder;
    std::int64_t size = 0;
    Timestamp mtime;
    std::optional<ChunkHash> content_hash;
    std::optional<Uuid> version_id;
    LocalState local_state = LocalState::Placeholder;
};

struct Ancestry {
    std::string path;        // relative to the sync root, "/"-separated
    std::optional<Pin> pin;  // nearest pin on the chain that is not Inherit
};

struct PendingParent {
    ItemId item_id;
    Uuid parent_node_id;

    friend bool operator==(const PendingParent&, const PendingParent&) = default;
};

// Row lookups.
Result<std::optional<ItemRow>> get(Conn& c, ItemId id);
Result<std::optional<ItemRow>> by_node(Conn& c, const Uuid& node_id);
Result<std::optional<ItemRow>> by_file_id(Conn& c, const Uuid& space_id, std::int64_t file_id);
// Exact, case-sensitive name.
Result<std::optional<ItemRow>> child_by_name(Conn& c, ItemId parent, std::string_view name);
// As get; no row is the NotFound error "item {id}".
Result<ItemRow> require(Conn& c, ItemId id);

// Pages in ascending id after `after` (0 starts at the beginning).
Result<std::vector<ItemRow>> page(Conn& c, ItemId after, std::int64_t limit);
Result<std::vector<ItemRow>> children(Conn& c, ItemId parent, ItemId after, std::int64_t limit);
// Non-root items that are Dirty, Uploading or Conflict, or never committed.
Result<std::vector<ItemRow>> unsynced_in_space(Conn& c, const Uuid& space_id, ItemId after, std::int64_t limit);
// Hydrated files last used before `before`.
Result<std::vector<ItemRow>> dehydrate_candidates(Conn& c, Timestamp before, ItemId after, std::int64_t limit);
// Non-root items the snapshot pass (remote) or the local scan (!remote) of `generation` did not mark.
Result<std::vector<ItemRow>> stale(Conn& c, bool remote, const Uuid& space_id, std::int64_t generation, ItemId after,
                                   std::int64_t limit);

// Single values and predicates.
Result<std::optional<ItemId>> id_by_node(Conn& c, const Uuid& node_id);
Result<std::int64_t> count(Conn& c);
// 0 when the row is missing.
Result<std::int64_t> scan_gen(Conn& c, ItemId id);
Result<std::optional<Timestamp>> retain_until(Conn& c, ItemId id);
// Whether a child of `parent` other than `except` has the name, compared after full
// Unicode lower-casing.
Result<bool> name_taken(Conn& c, ItemId parent, std::string_view name, std::optional<ItemId> except);
// Whether `ancestor` is the item itself or one of its first 512 ancestors.
Result<bool> is_same_or_ancestor(Conn& c, ItemId ancestor, ItemId item);
// Whether the subtree (the item included) has a queued download / an unsynced item. A tree
// deeper than kMaxTreeDepth (a parent cycle in a damaged file) fails with Invalid.
Result<bool> subtree_has_download(Conn& c, ItemId id);
Result<bool> subtree_has_unsynced(Conn& c, ItemId id);
// Whether the item or an ancestor is under a legal hold.
Result<bool> held(Conn& c, ItemId id);
// The id first, then its descendants level by level (at most kMaxTreeDepth levels).
Result<std::vector<ItemId>> subtree_ids(Conn& c, ItemId id, std::uint64_t limit);
Result<Ancestry> ancestry(Conn& c, ItemId id);
Result<std::string> rel_path(Conn& c, ItemId id);

// Writes. Ids that do not exist change nothing.
// Hands out an id above every id ever used (the schema's identity counter) and returns it.
Result<ItemId> insert(Conn& c, const NewItem& item);
Result<void> update_remote(Conn& c, ItemId id, std::optional<ItemId> parent, std::string_view name, std::int64_t size,
                           Timestamp mtime, const std::optional<ChunkHash>& content_hash,
                           const std::optional<Uuid>& version_id);
Result<void> set_location(Conn& c, ItemId id, std::optional<ItemId> parent, std::string_view name);
Result<void> set_node(Conn& c, ItemId id, const std::optional<Uuid>& node_id);
Result<void> set_state(Conn& c, ItemId id, LocalState state);
Result<void> set_pin(Conn& c, ItemId id, Pin pin);
Result<void> set_local_stat(Conn& c, ItemId id, std::optional<std::int64_t> file_id,
                            std::optional<std::int64_t> local_size, std::optional<Timestamp> local_mtime);
Result<void> touch_used(Conn& c, ItemId id, Timestamp when);
Result<void> set_scan_gen(Conn& c, ItemId id, std::int64_t generation);
Result<void> set_remote_gen(Conn& c, ItemId id, std::int64_t generation);
// Deletes the subtree's items, chunk records, downloads, pending-parent rows and upload
// jobs other than deletes; returns the number of items deleted. Several statements: run
// it inside Db::tx. A tree deeper than kMaxTreeDepth fails before anything is deleted.
Result<std::int64_t> delete_subtree(Conn& c, ItemId id);
// Sets or clears the legal hold and retention time; returns whether the hold flag changed.
Result<bool> set_doc(Conn& c, ItemId id, bool held, std::optional<Timestamp> retain_until);

Result<void> add_pending_parent(Conn& c, ItemId item, const Uuid& parent_node_id);
Result<void> clear_pending_parent(Conn& c, ItemId item);
Result<std::vector<PendingParent>> pending_parents(Conn& c, ItemId after, std::int64_t limit);

}  // namespace lodra::db::items
