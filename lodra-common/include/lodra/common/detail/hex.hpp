#pragma once

#include <cstdint>

namespace lodra::detail {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes the two lower-case digits of `b`, high nibble first.
constexpr void write_hex_byte(char* out, std::uint8_t b) noexcept {
    out[0] = kLowerHexDigits[b >> 4];
    out[1] = kLowerHexDigits[b & 15];
}

// Value of a lower-case hexadecimal digit, or -1.
constexpr int lower_hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return lower_hex_value(c);
}

}  // namespace lodra::detail
