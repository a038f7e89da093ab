/*
 * Tests ChunkHash: its BLAKE3 digest against the shared b3sum vectors, incremental hashing, hex
 * parsing and formatting, use as a hash key, ordering, and construction from raw bytes. The
 * dispatch test uses the same vectors, so both compare against one reference.
 */
#include "lodra/common/hash.hpp"

#include "blake3_vectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace lodra {
namespace {

using testing::blake3_input;
using testing::kBlake3Vectors;

TEST(ChunkHash, MatchesB3sumOneShot) {
    for (const auto& v : kBlake3Vectors) {
        const auto data = blake3_input(v.length);
        EXPECT_EQ(ChunkHash::of(std::span(data)).to_hex().as_str(), v.hex) << "length " << v.length;
    }
    EXPECT_EQ(ChunkHash::of(std::string_view("abc")).to_string(),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(ChunkHash, IncrementalInOddPiecesEqualsOneShot) {
    // Piece sizes that cut across blocks and chunks at every offset.
    constexpr std::size_t kPieces[] = {1, 7, 63, 65, 1000, 1023, 1025, 4097, 31};
    for (const auto& v : kBlake3Vectors) {
        const auto data = blake3_input(v.length);
        ChunkHash::Hasher h;
        std::size_t pos = 0;
        // Piece sizes cycle through kPieces, and the last piece is cut to what remains. For length
        // 0 the loop never runs, so an untouched hasher must finalize to the empty-input digest.
        for (std::size_t i = 0; pos < data.size(); ++i) {
            const std::size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - pos);
            h.update(std::span(data).subspan(pos, n));
            pos += n;
        }
        EXPECT_EQ(h.finalize().to_hex().as_str(), v.hex) << "length " << v.length;
    }
}

TEST(ChunkHash, TextRoundTripAndFormatting) {
    const auto h = ChunkHash::of(std::string_view("abc"));
    const std::string hex(h.to_hex().as_str());
    auto parsed = ChunkHash::from_str(hex);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, h);
    EXPECT_EQ(fmt::format("{}", h), hex);
    EXPECT_EQ(h.bytes()[0], 0x64);  // most significant nibble first

    // h and *parsed compare equal, so the set holds two entries; a default-constructed hash orders
    // before the digest of "abc".
    std::unordered_set<ChunkHash> set{h, *parsed, ChunkHash::of(std::string_view("abd"))};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_LT(ChunkHash(), h);
}

TEST(ChunkHash, FromStrErrors) {
    const std::string good(64, 'a');
    struct Case {
        std::string text;
        ParseHashError error;
        std::string message;
    };
    auto with = [&](std::size_t pos, char c) {
        std::string s = good;
        s[pos] = c;
        return s;
    };
    // Length is checked before characters, so the empty string gives a length error. Uppercase,
    // non-hex, a space and an embedded NUL each fail at their exact index.
    const Case cases[] = {
        {std::string(63, 'a'), ParseHashError::length(63), "hash must be 64 hex characters, got 63"},
        {std::string(65, 'a'), ParseHashError::length(65), "hash must be 64 hex characters, got 65"},
        {"", ParseHashError::length(0), "hash must be 64 hex characters, got 0"},
        {with(10, 'A'), ParseHashError::character(10),
         "hash contains a non-lowercase-hex character at position 10"},
        {with(11, 'g'), ParseHashError::character(11),
         "hash contains a non-lowercase-hex character at position 11"},
        {with(0, ' '), ParseHashError::character(0), "hash contains a non-lowercase-hex character at position 0"},
        {with(63, '\0'), ParseHashError::character(63),
         "hash contains a non-lowercase-hex character at position 63"},
    };
    for (const auto& c : cases) {
        auto r = ChunkHash::from_str(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        EXPECT_EQ(fmt::format("{}", r.error()), c.message);
    }
    // A multi-byte character counts in bytes, both for the length and the position.
    auto r = ChunkHash::from_str(std::string(62, 'a') + "\xc3\xa9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ParseHashError::character(62));
}

// from_slice takes exactly 32 bytes and refuses 31 and 33; raw[0] shows that the bytes are taken
// in order.
TEST(ChunkHash, FromSliceNeedsExactly32Bytes) {
    std::array<std::uint8_t, 33> raw{};
    raw[0] = 0xab;
    ASSERT_TRUE(ChunkHash::from_slice(std::span(raw).first(32)));
    EXPECT_EQ(ChunkHash::from_slice(std::span(raw).first(32))->bytes()[0], 0xab);
    EXPECT_FALSE(ChunkHash::from_slice(std::span(raw)));
    EXPECT_FALSE(ChunkHash::from_slice(std::span(raw).first(31)));
}

}  // namespace
}  // namespace lodra
