/*
 * Generates a deterministic byte stream and hashes it. A table of kPeriod bytes, built once from
 * an xorshift generator, repeats without end, so the byte at offset o is table[o % kPeriod].
 * synthetic_fill copies any range of it. synthetic_view points into a copy extended by
 * kSyntheticViewMax bytes, so any window up to that size is contiguous. synthetic_checksum feeds
 * the stream through Checksum in 1 MiB steps.
 */
#include "lodra/devserver/synthetic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

namespace lodra::devserver {
namespace {

constexpr std::size_t kPeriod = 65521;

const std::array<char, kPeriod>& pattern() {
    // Built on first use; each byte is the top byte of the generator state after one round.
    static const auto table = [] {
        std::array<char, kPeriod> t{};
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (auto& c : t) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        return t;
    }();
    return table;
}

// The pattern repeated so that any offset has kSyntheticViewMax contiguous bytes.
const std::vector<char>& repeated() {
    static const auto table = [] {
        std::vector<char> t(kPeriod + kSyntheticViewMax);
        synthetic_fill(0, t.data(), t.size());
        return t;
    }();
    return table;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t w) noexcept {
    h ^= w;
    h = (h << 31) | (h >> 33);
    return h * 0x9e3779b97f4a7c15ULL;
}

}  // namespace

void synthetic_fill(std::uint64_t offset, char* out, std::size_t n) {
    const auto& t = pattern();
    std::size_t pos = static_cast<std::size_t>(offset % kPeriod);
    while (n > 0) {
        std::size_t k = std::min(n, kPeriod - pos);
        std::memcpy(out, t.data() + pos, k);
        out += k;
        n -= k;
        // Only the first copy starts mid-table; later ones start at index 0.
        pos = 0;
    }
}

const char* synthetic_view(std::uint64_t offset, std::size_t n) {
    // n must not exceed kSyntheticViewMax; only debug builds check it.
    assert(n <= kSyntheticViewMax);
    (void)n;
    return repeated().data() + offset % kPeriod;
}

void Checksum::update(const char* data, std::size_t n) noexcept {
    size_ += n;
    // Completes a partial word left by an earlier call first, so splitting the input differently,
    // 3 bytes then 5 or 8 at once, gives the same hash.
    while (n > 0 && pending_len_ != 0) {
        pending_ |= std::uint64_t(static_cast<unsigned char>(*data++)) << (8 * pending_len_);
        --n;
        if (++pending_len_ == 8) {
            h_ = mix(h_, pending_);
            pending_ = 0;
            pending_len_ = 0;
        }
    }
    for (; n >= 8; data += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, data, 8);
        // Words are read little-endian on every platform, matching the byte-wise assembly of
        // partial words.
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        h_ = mix(h_, w);
    }
    for (; n > 0; --n) {
        pending_ |= std::uint64_t(static_cast<unsigned char>(*data++)) << (8 * pending_len_++);
    }
}

std::uint64_t Checksum::value() const noexcept {
    // Folds in the partial word and the total length, so inputs differing only by trailing zero
    // bytes hash differently; state is not changed, so updates may continue.
    std::uint64_t h = mix(h_, pending_);
    h = mix(h, size_);
    h ^= h >> 32;
    return h;
}

std::uint64_t synthetic_checksum(std::uint64_t offset, std::uint64_t n) {
    std::vector<char> buf(1 << 20);
    Checksum sum;
    while (n > 0) {
        auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        synthetic_fill(offset, buf.data(), k);
        sum.update(buf.data(), k);
        offset += k;
        n -= k;
    }
    return sum.value();
}

}  // namespace lodra::devserver
