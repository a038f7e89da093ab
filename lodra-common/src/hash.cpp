/*
 * Converts chunk hashes between raw bytes and lowercase hex text. ParseHashError records either
 * the wrong length or the position of the first bad character, and to_string turns that into a
 * message.
 */
#include "lodra/common/hash.hpp"

#include "lodra/common/detail/bytes.hpp"
#include "lodra/common/detail/hex.hpp"

namespace lodra {

std::string ParseHashError::to_string() const {
    if (kind_ == Kind::Length) {
        return fmt::format("hash must be {} hex characters, got {}", ChunkHash::hex_size, value_);
    }
    return fmt::format("hash contains a non-lowercase-hex character at position {}", value_);
}

std::optional<ChunkHash> ChunkHash::from_slice(std::span<const std::uint8_t> bytes) noexcept {
    if (auto b = detail::exact_bytes<size>(bytes)) return ChunkHash(*b);
    return std::nullopt;
}

Expected<ChunkHash, ParseHashError> ChunkHash::from_str(std::string_view text) noexcept {
    // Length is checked first, so text of the wrong length that also has bad characters reports
    // only the length.
    if (text.size() != hex_size) return unexpected(ParseHashError::length(text.size()));
    Bytes out;
    for (std::size_t k = 0; k < size; ++k) {
        const int hi = detail::lower_hex_value(text[2 * k]);
        if (hi < 0) return unexpected(ParseHashError::character(2 * k));
        const int lo = detail::lower_hex_value(text[2 * k + 1]);
        if (lo < 0) return unexpected(ParseHashError::character(2 * k + 1));
        // Example: "a3" gives hi 10 and lo 3, so the byte is 0xA3. A failure reports the character
        // index 2k or 2k+1, not the byte index.
        out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return ChunkHash(out);
}

HexBuf ChunkHash::to_hex() const noexcept {
    HexBuf out;
    for (std::size_t k = 0; k < size; ++k) detail::write_hex_byte(&out.data[2 * k], bytes_[k]);
    return out;
}

}  // namespace lodra
