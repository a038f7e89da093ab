/*
 * Converts 16-byte UUIDs to and from text. parse chooses a layout from the text length alone and
 * passes the 32 hex digits to read_digits, which reads each byte from fixed text positions. to_buf
 * writes the hyphenated 8-4-4-4-12 form.
 */
#include "lodra/common/uuid.hpp"

#include "lodra/common/detail/bytes.hpp"
#include "lodra/common/detail/hex.hpp"

namespace lodra {
namespace {

// Text positions of the 16 digit pairs in the hyphenated form, and of its hyphens.
constexpr std::size_t kPairsHyphenated[] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

// Reads 32 hex digits, skipping the hyphen positions when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view s, bool hyphenated) noexcept {
    // parse passes exactly 32 or 36 characters, so every fixed index stays in bounds.
    if (hyphenated) {
        for (std::size_t h : kHyphens) {
            if (s[h] != '-') return std::nullopt;
        }
    }
    Uuid::Bytes out;
    int bad = 0;
    // Never exits early: a bad digit is masked with & 15 into a throwaway byte, and the whole text
    // is rejected once after the loop.
    for (std::size_t k = 0; k < Uuid::size; ++k) {
        const std::size_t pos = hyphenated ? kPairsHyphenated[k] : 2 * k;
        const int hi = detail::hex_value(s[pos]);
        const int lo = detail::hex_value(s[pos + 1]);
        bad |= hi | lo;  // negative when either is no digit
        out[k] = static_cast<std::uint8_t>((hi & 15) << 4 | (lo & 15));
    }
    if (bad < 0) return std::nullopt;
    return Uuid(out);
}

}  // namespace

std::optional<Uuid> Uuid::from_slice(std::span<const std::uint8_t> bytes) noexcept {
    if (auto b = detail::exact_bytes<size>(bytes)) return Uuid(*b);
    return std::nullopt;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    constexpr std::string_view kUrn = "urn:uuid:";
    // 32 bare digits, 36 hyphenated, 38 with braces, and 45 = 9 for "urn:uuid:" plus 36.
    switch (text.size()) {
        case 32: return read_digits(text, false);
        case 36: return read_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return read_digits(text.substr(1, 36), true);
        case 45:
            // URN schemes and namespaces are case-insensitive.
            if (!detail::ascii_iequals(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
            return read_digits(text.substr(kUrn.size()), true);
        default: return std::nullopt;
    }
}

UuidBuf Uuid::to_buf() const noexcept {
    UuidBuf out;
    char* p = out.data.data();
    for (std::size_t k = 0; k < size; ++k) {
        // A hyphen before bytes 4, 6, 8 and 10 splits the bytes into groups of 4, 2, 2, 2 and 6.
        if (k == 4 || k == 6 || k == 8 || k == 10) *p++ = '-';
        detail::write_hex_byte(p, bytes_[k]);
        p += 2;
    }
    return out;
}

}  // namespace lodra
