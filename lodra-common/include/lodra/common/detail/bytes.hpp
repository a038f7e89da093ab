#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace lodra::detail {

// The bytes of a slice that must be exactly N long (a stored BLOB), otherwise none.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_bytes(std::span<const std::uint8_t> in) noexcept {
    if (in.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), in.data(), N);
    return out;
}

// Compares `a` with an all-lower-case ASCII text, ignoring ASCII case in `a`.
constexpr bool ascii_iequals(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace lodra::detail
