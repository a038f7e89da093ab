#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Accessors of the `spaces` table: one row per space of the connection.
namespace lodra::db::spaces {

// Stored codes of `spaces.kind`.
enum class Kind : std::int64_t {
    Personal = 0,
    Team = 1,
    Shared = 2,
};

struct SpaceRow {
    Uuid id;
    Kind kind = Kind::Personal;
    std::string name;
    bool permission = false;  // writing permitted
    Uuid root_node_id;
    std::optional<ItemId> root_item_id;
    std::string local_dir;  // relative to the sync root
    std::int64_t cursor = 0;
    bool synced_once = false;
    std::int64_t snippet_cursor = 0;
    std::optional<std::int64_t> quota_limit;
    std::int64_t quota_used = 0;
    bool upload_block = false;  // quota exceeded
    bool removing = false;

    friend bool operator==(const SpaceRow&, const SpaceRow&) = default;
};

// The integer columns that `set_int` may write; never a name from outside input.
enum class IntColumn {
    Cursor,
    Removing,
    RootItemId,
    SyncedOnce,
    UploadBlock,
    SnippetCursor,
};

// Every space in byte order of its id.
Result<std::vector<SpaceRow>> all(Conn& c);
Result<std::optional<SpaceRow>> get(Conn& c, const Uuid& id);
// Writes the identity, names, permission, root and quota; cursors and flags start at 0.
// An existing id fails.
Result<void> insert(Conn& c, const SpaceRow& row);
Result<void> remove(Conn& c, const Uuid& id);
Result<void> update_remote(Conn& c, const Uuid& id, std::string_view name, bool permission,
                           std::optional<std::int64_t> quota_limit, std::int64_t quota_used);

Result<void> set_int(Conn& c, IntColumn column, const Uuid& id, std::int64_t value);
Result<void> set_cursor(Conn& c, const Uuid& id, std::int64_t cursor);
Result<void> set_removing(Conn& c, const Uuid& id, bool removing);
Result<void> set_root_item(Conn& c, const Uuid& id, ItemId root);
Result<void> set_synced_once(Conn& c, const Uuid& id, bool synced);
Result<void> set_quota_blocked(Conn& c, const Uuid& id, bool blocked);
Result<void> set_snippet_cursor(Conn& c, const Uuid& id, std::int64_t cursor);

}  // namespace lodra::db::spaces
