#include "lodra/common/uuid.hpp"

#include "lodra/common/detail/bytes.hpp"
#include "lodra/common/detail/hex.hpp"

namespace lodra {
namespace {

// Byte offsets of the groups in the hyphenated form.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

// Reads 32 hex digits, skipping the hyphen positions when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view s, bool hyphenated) noexcept {
    Uuid::Bytes out;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < Uuid::size; ++k) {
        if (hyphenated) {
            for (std::size_t h : kHyphens) {
                if (pos == h) {
                    if (s[pos] != '-') return std::nullopt;
                    ++pos;
                }
            }
        }
        const int hi = detail::hex_value(s[pos]);
        const int lo = detail::hex_value(s[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return Uuid(out);
}

}  // namespace

std::optional<Uuid> Uuid::from_slice(std::span<const std::uint8_t> bytes) noexcept {
    if (auto b = detail::exact_bytes<size>(bytes)) return Uuid(*b);
    return std::nullopt;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    constexpr std::string_view kUrn = "urn:uuid:";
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
        if (k == 4 || k == 6 || k == 8 || k == 10) *p++ = '-';
        detail::write_hex_byte(p, bytes_[k]);
        p += 2;
    }
    return out;
}

}  // namespace lodra
