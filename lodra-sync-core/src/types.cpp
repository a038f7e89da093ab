/*
 * Converts core domain types to and from text, codes and JSON. Connection ids must parse as UUIDs
 * and otherwise give an invalid-input error. Integer codes become enum values only inside each
 * enum's checked range, and anything else gives nullopt. Item is read and written through one
 * field table built at namespace scope.
 */
#include "lodra/core/types.hpp"

namespace lodra {

Result<ConnectionId> ConnectionId::from_str(std::string_view text) {
    if (auto uuid = Uuid::parse(text)) return ConnectionId(*uuid);
    return unexpected(Error::invalid("connection id must be a UUID"));
}

// Only 0 and 1 are accepted; any other stored code gives nullopt instead of an enum value with no
// name.
std::optional<ItemKind> item_kind_from_code(std::int64_t code) noexcept {
    if (code < 0 || code > 1) return std::nullopt;
    return static_cast<ItemKind>(code);
}

std::optional<Pin> pin_from_code(std::int64_t code) noexcept {
    // Accepts 0 through 2.
    if (code < 0 || code > 2) return std::nullopt;
    return static_cast<Pin>(code);
}

std::optional<LocalState> local_state_from_code(std::int64_t code) noexcept {
    // Accepts 0 through 4.
    if (code < 0 || code > 4) return std::nullopt;
    return static_cast<LocalState>(code);
}

std::optional<Mode> Mode::parse(std::string_view text) noexcept {
    if (text == "all_local") return Mode::AllLocal;
    if (text == "save_space") return Mode::SaveSpace;
    return std::nullopt;
}

// Any value other than SaveSpace prints as all_local.
std::string_view Mode::as_str() const noexcept { return v_ == SaveSpace ? "save_space" : "all_local"; }

namespace {

// Each Item field is mapped to the listed JSON key; legal_hold is the one declared with defaulted
// instead of field.
const auto kItem = json::record<Item>(
    "struct Item", json::field("id", &Item::id), json::field("node_id", &Item::node_id),
    json::field("space_id", &Item::space_id), json::field("parent_id", &Item::parent_id),
    json::field("name", &Item::name), json::field("kind", &Item::kind), json::field("size", &Item::size),
    json::field("modified_at", &Item::modified_at), json::field("content_hash", &Item::content_hash),
    json::field("version_id", &Item::version_id), json::field("local_state", &Item::local_state),
    json::field("pin", &Item::pin), json::field("effective_pin", &Item::effective_pin),
    json::field("read_only", &Item::read_only), json::defaulted("legal_hold", &Item::legal_hold),
    json::field("retain_until", &Item::retain_until), json::field("path", &Item::path))
                       .write_nulls();

}  // namespace

// Both directions go through kItem, so the key list is kept in one place.
bool json::Codec<Item>::read(Decoder& d, const Value& v, Item& out) { return kItem.read(d, v, out); }
void json::Codec<Item>::write(Writer& w, const Item& x) { kItem.write(w, x); }

}  // namespace lodra
