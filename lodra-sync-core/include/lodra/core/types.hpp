#pragma once

#include "lodra/common/hash.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/storage_types.hpp"  // VersionCleanupMode
#include "lodra/common/time.hpp"
#include "lodra/common/uuid.hpp"
#include "lodra/core/error.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lodra {

// Names one connection: one account on one server, with its own directory and state database.
class ConnectionId {
public:
    constexpr ConnectionId() noexcept = default;
    constexpr explicit ConnectionId(const Uuid& uuid) noexcept : uuid_(uuid) {}

    // Any standard UUID text form, digits of either case.
    static Result<ConnectionId> from_str(std::string_view text);

    const Uuid& uuid() const noexcept { return uuid_; }
    std::string to_string() const { return uuid_.to_string(); }

    friend constexpr auto operator<=>(const ConnectionId&, const ConnectionId&) = default;

private:
    Uuid uuid_;
};

// The `items.id` of the state database; a number in JSON.
struct ItemId {
    std::int64_t value = 0;

    constexpr ItemId() noexcept = default;
    constexpr explicit ItemId(std::int64_t v) noexcept : value(v) {}

    friend constexpr auto operator<=>(ItemId, ItemId) = default;
};

// Stored codes are the enumerators' values; a stored integer outside them fails the read.
enum class ItemKind : std::uint8_t { Folder = 0, File = 1 };
enum class Pin : std::uint8_t { Inherit = 0, AlwaysLocal = 1, OnlineOnly = 2 };
enum class LocalState : std::uint8_t {
    Placeholder = 0,
    Hydrated = 1,
    Dirty = 2,  // Dirty, Uploading and Conflict are the unsynced states
    Uploading = 3,
    Conflict = 4,
};

std::optional<ItemKind> item_kind_from_code(std::int64_t code) noexcept;
std::optional<Pin> pin_from_code(std::int64_t code) noexcept;
std::optional<LocalState> local_state_from_code(std::int64_t code) noexcept;

constexpr std::int64_t to_code(ItemKind k) noexcept { return static_cast<std::int64_t>(k); }
constexpr std::int64_t to_code(Pin p) noexcept { return static_cast<std::int64_t>(p); }
constexpr std::int64_t to_code(LocalState s) noexcept { return static_cast<std::int64_t>(s); }

// What unpinned items become: kept local, or freed as placeholders. Stored under the
// settings key "mode" as "all_local" or "save_space".
class Mode {
public:
    enum Value : std::uint8_t { AllLocal, SaveSpace };

    constexpr Mode(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }

    // Exactly "all_local" or "save_space" (no case folding, no trimming); otherwise none.
    static std::optional<Mode> parse(std::string_view text) noexcept;
    std::string_view as_str() const noexcept;

private:
    Value v_;
};

// The core's view of one synced file or folder, handed to the platform side and kept as
// the JSON snapshot of an eviction lease.
struct Item {
    ItemId id;
    std::optional<Uuid> node_id;  // none until a local create is committed
    Uuid space_id;
    std::optional<ItemId> parent_id;  // none for a space's root folder
    std::string name;
    ItemKind kind = ItemKind::File;
    std::uint64_t size = 0;
    Timestamp modified_at;
    std::optional<ChunkHash> content_hash;
    std::optional<Uuid> version_id;
    LocalState local_state = LocalState::Placeholder;
    Pin pin = Pin::Inherit;
    Pin effective_pin = Pin::AlwaysLocal;  // never Inherit
    bool read_only = false;
    bool legal_hold = false;
    std::optional<Timestamp> retain_until;
    std::string path;  // relative to the connection's sync root

    friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace lodra

// JSON forms. The enumerations are written as their strings and also read from an object
// holding the string as its only key with a null value ({"Folder":null}).
template <>
struct lodra::json::Codec<lodra::ItemId> {
    static bool read(Decoder& d, const Value& v, ItemId& out) { return Codec<std::int64_t>::read(d, v, out.value); }
    static void write(Writer& w, ItemId id) { w.integer(id.value); }
};

template <>
struct lodra::json::Codec<lodra::ItemKind> : EnumCodec<ItemKind> {
    static constexpr EnumText<ItemKind> cases[] = {{"Folder", ItemKind::Folder}, {"File", ItemKind::File}};
    static constexpr bool unit_object = true;
};

template <>
struct lodra::json::Codec<lodra::Pin> : EnumCodec<Pin> {
    static constexpr EnumText<Pin> cases[] = {
        {"Inherit", Pin::Inherit}, {"AlwaysLocal", Pin::AlwaysLocal}, {"OnlineOnly", Pin::OnlineOnly}};
    static constexpr bool unit_object = true;
};

template <>
struct lodra::json::Codec<lodra::LocalState> : EnumCodec<LocalState> {
    static constexpr EnumText<LocalState> cases[] = {
        {"Placeholder", LocalState::Placeholder}, {"Hydrated", LocalState::Hydrated},
        {"Dirty", LocalState::Dirty},             {"Uploading", LocalState::Uploading},
        {"Conflict", LocalState::Conflict}};
    static constexpr bool unit_object = true;
};

// Written with all seventeen keys, none as null; read with "legal_hold" defaulting to false.
template <>
struct lodra::json::Codec<lodra::Item> {
    static bool read(Decoder& d, const Value& v, Item& out);
    static void write(Writer& w, const Item& x);
};

template <>
struct std::hash<lodra::ConnectionId> {
    std::size_t operator()(const lodra::ConnectionId& id) const noexcept { return std::hash<lodra::Uuid>{}(id.uuid()); }
};

template <>
struct std::hash<lodra::ItemId> {
    std::size_t operator()(lodra::ItemId id) const noexcept { return std::hash<std::int64_t>{}(id.value); }
};

template <>
struct fmt::formatter<lodra::ConnectionId> : fmt::formatter<lodra::Uuid> {
    template <class Ctx>
    auto format(const lodra::ConnectionId& id, Ctx& ctx) const {
        return fmt::formatter<lodra::Uuid>::format(id.uuid(), ctx);
    }
};

template <>
struct fmt::formatter<lodra::ItemId> : fmt::formatter<std::int64_t> {
    template <class Ctx>
    auto format(lodra::ItemId id, Ctx& ctx) const {
        return fmt::formatter<std::int64_t>::format(id.value, ctx);
    }
};
