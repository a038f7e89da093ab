#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// The dehydration queue (`queue_dehydrate`): items a change of the folder selection wants
// freed, tagged with the selection generation that asked, which a hydration request can
// cancel.
namespace lodra::db::dehydrate {

inline constexpr std::int64_t kPageSize = 256;

struct Entry {
    ItemId item_id;
    std::int64_t generation = 0;
    bool cancelled = false;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The current folder-selection generation ("exclusions.folder_generation"); 0 when absent
// or not a number.
Result<std::int64_t> generation(Conn& c);
// The generation whose plan is fully queued ("exclusions.folder_generation_applied"); none
// when absent or not a number.
Result<std::optional<std::int64_t>> applied(Conn& c);
// Adds the item as due, or re-arms its entry when that belongs to another generation; an
// entry of the same generation (cancelled or deferred) stays as it is.
Result<void> enqueue(Conn& c, ItemId item, std::int64_t generation);
// The user asked for the item's content: the entry is cancelled for this generation.
Result<void> cancel(Conn& c, ItemId item, std::int64_t generation);
Result<std::optional<Entry>> get(Conn& c, ItemId item);
// Due entries after `after` in ascending item id, at most kPageSize.
Result<std::vector<Entry>> page(Conn& c, ItemId after, Timestamp now);
Result<void> defer(Conn& c, ItemId item, Timestamp not_before);
// Makes an entry that is not cancelled due at once; true when a row changed.
Result<bool> wake(Conn& c, ItemId item);
Result<void> remove(Conn& c, ItemId item);
Result<bool> any_due(Conn& c, Timestamp now);
// Whether the item has an upload job, a download job or staged content.
Result<bool> has_work(Conn& c, ItemId item);

}  // namespace lodra::db::dehydrate
