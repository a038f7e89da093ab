#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Eviction leases: a durable record of each operation that frees an item's local content,
// written before the shell is asked to evict and committed once the outcome is settled, so
// that the engine can still settle it after a crash in between. At most kMaxLeases exist.
// Readers answer as if there were no leases on a file older than the lease table.
namespace lodra::db::eviction {

inline constexpr std::int64_t kMaxLeases = 2;

struct Lease {
    ItemId item_id;
    std::string operation;  // the id the shell reports back under
    std::int64_t local_generation = 0;  // items.local_generation when the lease was taken
    std::optional<std::int64_t> selection_generation;
    Timestamp last_used;
    bool committed = false;
    Item item;  // the item as it was when the lease was taken

    friend bool operator==(const Lease&, const Lease&) = default;
};

// The item's local content generation; a missing item fails with `no_rows`.
Result<std::int64_t> generation(Conn& c, ItemId item);
// Whether an uncommitted lease exists for the item.
Result<bool> active(Conn& c, ItemId item);
// The oldest leases first (at most kMaxLeases).
Result<std::vector<Lease>> leases(Conn& c);
Result<std::optional<Lease>> first(Conn& c);
Result<void> remove(Conn& c, std::string_view operation);
// A lease may be added only while this is true.
Result<bool> has_room(Conn& c);
// A snapshot that cannot be written as JSON is the Protocol error; nothing is stored.
Result<void> add(Conn& c, ItemId item, std::string_view operation, std::int64_t local_generation,
                 std::optional<std::int64_t> selection_generation, Timestamp last_used, Timestamp started_at,
                 const Item& snapshot);
Result<void> set_unknown(Conn& c, std::string_view operation, bool unknown);
// Whether an uncommitted lease waits for an outcome that cannot be learned for now.
Result<bool> any_unknown(Conn& c);

namespace detail {
// Inside the durable transaction: whether the lease is still open, and marking it settled.
Result<bool> open_lease(Conn& c, std::string_view operation);
Result<void> mark_committed(Conn& c, std::string_view operation);
}  // namespace detail

// Runs `work(Conn&) -> Result<void>` at most once per lease, in one durable transaction
// with the mark that records it: a lease that is gone or already committed runs nothing.
// A failing work rolls everything back and is returned.
template <class F>
Result<void> finish_once(Db& db, std::string_view operation, F&& work) {
    return db.durable_tx([&](Conn& c) -> Result<void> {
        bool open = LODRA_TRY(detail::open_lease(c, operation));
        if (!open) return {};
        LODRA_TRY(work(c));
        return detail::mark_committed(c, operation);
    });
}

}  // namespace lodra::db::eviction
