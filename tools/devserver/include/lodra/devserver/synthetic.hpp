#pragma once

#include <cstddef>
#include <cstdint>

namespace lodra::devserver {

// Deterministic content of any length: byte i depends only on i. The pattern's period
// is prime, so a body served from a wrong offset or with a dropped piece never matches.
void synthetic_fill(std::uint64_t offset, char* out, std::size_t n);

// The same bytes without copying: a pointer to n <= kSyntheticViewMax bytes starting at
// offset, valid for the life of the program.
inline constexpr std::size_t kSyntheticViewMax = 1 << 20;
const char* synthetic_view(std::uint64_t offset, std::size_t n);

// Streaming checksum of body bytes (not cryptographic; order and length sensitive).
// Lets tests compare bodies that are too large to keep.
class Checksum {
public:
    void update(const char* data, std::size_t n) noexcept;
    std::uint64_t value() const noexcept;
    std::uint64_t size() const noexcept { return size_; }

private:
    std::uint64_t h_ = 0x243f6a8885a308d3ULL;
    std::uint64_t pending_ = 0;  // up to 7 bytes not yet mixed in, little-endian
    unsigned pending_len_ = 0;
    std::uint64_t size_ = 0;
};

// Checksum of synthetic bytes [offset, offset + n).
std::uint64_t synthetic_checksum(std::uint64_t offset, std::uint64_t n);

}  // namespace lodra::devserver
