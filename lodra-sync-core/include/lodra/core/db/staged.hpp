#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Content the platform side handed over for an item (a file in the connection's staging
// directory) that is not uploaded yet (`staged`).
namespace lodra::db::staged {

// Rows `missing_hashes` and `prune` handle per call.
inline constexpr std::int64_t kHashBatch = 64;
inline constexpr std::int64_t kPruneBatch = 256;

struct Staged {
    ItemId item_id;
    std::string file;  // name inside the staging directory
    std::int64_t size = 0;
    Timestamp mtime;                   // given by the platform side
    std::optional<Uuid> base_version;  // none: the item's version_id
    bool shell_has = true;             // false for a conflict copy the core made itself
    std::optional<ChunkHash> content_hash;

    friend bool operator==(const Staged&, const Staged&) = default;
};

Result<std::optional<Staged>> get(Conn& c, ItemId item);
// Writes the row; returns the previous row's file when it named another one (the caller
// deletes that superseded file).
Result<std::optional<std::string>> put(Conn& c, const Staged& row);
Result<void> remove(Conn& c, ItemId item);
// Stores the hash only while the row still names the same file and has none.
Result<void> record_hash(Conn& c, const Staged& row, const ChunkHash& hash);
// Up to kHashBatch rows without a hash, in no defined order.
Result<std::vector<Staged>> missing_hashes(Conn& c);
Result<bool> is_referenced(Conn& c, std::string_view file);
// Deletes up to kPruneBatch rows whose item is gone and returns their files; call again
// (in the same transaction as the file deletions) until none come back.
Result<std::vector<std::string>> prune(Conn& c);
// Moves the content to another item as the core's own (conflict copy); true when a row moved.
Result<bool> repoint(Conn& c, ItemId from, ItemId to);
// Shows pending staged content on an unsynced item: its hash (none until computed), size
// and time.
Result<void> project(Conn& c, Item& item);

}  // namespace lodra::db::staged
