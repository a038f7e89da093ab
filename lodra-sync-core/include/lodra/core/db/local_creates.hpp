#pragma once

#include "lodra/core/db/db.hpp"

#include <array>
#include <cstdint>
#include <string_view>

// Request ids of the creates the platform side made (`local_creates`), so that a repeated
// create with the same id and parameters returns the item made the first time.
namespace lodra::db::local_creates {

inline constexpr std::size_t kMaxKeyBytes = 256;

// Derived by the engine from a create's parameters.
using Fingerprint = std::array<std::uint8_t, 32>;

// What an earlier create with the same request id left behind.
struct Lookup {
    enum class Outcome {
        New,      // unknown id, or one freed when its item was deleted and the parameters differ
        Created,  // done before with these parameters: `item_id` is the item made then
        Deleted,  // done before with these parameters, and that item has been deleted since
    };
    Outcome outcome = Outcome::New;
    ItemId item_id;

    friend bool operator==(const Lookup&, const Lookup&) = default;
};

// 1 to 256 bytes of UTF-8 without NUL; otherwise Invalid.
Result<void> validate_key(std::string_view request_id);
// Invalid when the id is bound to a living item made with other parameters.
Result<Lookup> lookup(Conn& c, std::string_view request_id, const Fingerprint& fingerprint);
// Binds the id to the item; Invalid while it is still bound to a living item.
Result<void> insert(Conn& c, std::string_view request_id, const Fingerprint& fingerprint, ItemId item);

}  // namespace lodra::db::local_creates
