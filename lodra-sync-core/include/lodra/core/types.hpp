#pragma once

#include "lodra/common/uuid.hpp"
#include "lodra/core/error.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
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

}  // namespace lodra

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
