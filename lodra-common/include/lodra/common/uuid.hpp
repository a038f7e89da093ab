#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lodra {

// The lower-case hyphenated text of one Uuid (36 characters) in a fixed buffer.
struct UuidBuf {
    std::array<char, 36> data;

    std::string_view as_str() const noexcept { return {data.data(), data.size()}; }
};

// A UUID as 16 bytes in network byte order (the stored BLOB form). Ordering is byte-wise,
// which is the order of the 128-bit big-endian number.
class Uuid {
public:
    static constexpr std::size_t size = 16;
    using Bytes = std::array<std::uint8_t, size>;

    constexpr Uuid() noexcept : bytes_{} {}  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A Uuid when the slice is exactly 16 bytes long, otherwise none.
    static std::optional<Uuid> from_slice(std::span<const std::uint8_t> bytes) noexcept;

    // Accepts the standard text forms: hyphenated (8-4-4-4-12), 32 digits without hyphens,
    // hyphenated in braces, and "urn:uuid:" followed by the hyphenated form; digits of either case.
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    UuidBuf to_buf() const noexcept;
    std::string to_string() const { return std::string(to_buf().as_str()); }

    const Bytes& bytes() const noexcept { return bytes_; }
    std::uint8_t version() const noexcept { return bytes_[6] >> 4; }
    bool is_nil() const noexcept { return *this == Uuid(); }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_;
};

}  // namespace lodra

template <>
struct std::hash<lodra::Uuid> {
    std::size_t operator()(const lodra::Uuid& u) const noexcept {
        std::uint64_t hi, lo;
        std::memcpy(&hi, u.bytes().data(), 8);
        std::memcpy(&lo, u.bytes().data() + 8, 8);
        return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9E3779B97F4A7C15ull));
    }
};

template <>
struct fmt::formatter<lodra::Uuid> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const lodra::Uuid& u, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(u.to_buf().as_str(), ctx);
    }
};
