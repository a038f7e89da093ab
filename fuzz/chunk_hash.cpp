#include "check.hpp"

#include "lodra/common/hash.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Exactly 64 lower-case hex digits read, and write back unchanged; anything else is refused
// with the length found or the position of the first bad byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto h = lodra::ChunkHash::from_str(text);
    if (h) {
        LODRA_FUZZ_CHECK(h->to_hex().as_str() == text);
        return 0;
    }
    const auto& e = h.error();
    if (e.kind() == lodra::ParseHashError::Kind::Length) {
        LODRA_FUZZ_CHECK(size != lodra::ChunkHash::hex_size && e.value() == size);
        return 0;
    }
    LODRA_FUZZ_CHECK(size == lodra::ChunkHash::hex_size && e.value() < size && !lower_hex(text[e.value()]));
    for (std::size_t i = 0; i < e.value(); ++i) LODRA_FUZZ_CHECK(lower_hex(text[i]));
    return 0;
}
