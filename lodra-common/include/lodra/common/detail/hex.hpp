#pragma once

#include <cstdint>

namespace lodra::detail {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes the two lower-case digits of `b`, high nibble first.
constexpr void write_hex_byte(char* out, std::uint8_t b) noexcept {
    out[0] = kLowerHexDigits[b >> 4];
    out[1] = kLowerHexDigits[b & 15];
}

// Digit values by byte, for the readers of hashes and UUIDs on hot decoding paths:
// -1 for a byte that is no digit of that kind.
struct HexTable {
    std::int8_t lower[256];
    std::int8_t any[256];
};

inline constexpr HexTable kHexTable = [] {
    HexTable t{};
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        t.lower[c] = static_cast<std::int8_t>(v);
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        t.any[c] = static_cast<std::int8_t>(v);
    }
    return t;
}();

// Value of a lower-case hexadecimal digit, or -1.
constexpr int lower_hex_value(char c) noexcept { return kHexTable.lower[static_cast<unsigned char>(c)]; }

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept { return kHexTable.any[static_cast<unsigned char>(c)]; }

}  // namespace lodra::detail
