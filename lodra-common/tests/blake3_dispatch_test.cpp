/*
 * Checks that the BLAKE3 library's runtime dispatch detects the same SIMD features as the
 * compiler's CPU query. It also checks that forcing each feature level the CPU supports still
 * gives the b3sum reference digests. The tests write the library's global feature word directly.
 * Setting it to kUndefined makes the next hash run detection again, and setting it to a level pins
 * the implementation used.
 */
#include "blake3_vectors.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

// The library's detected CPU features; visible only in the BLAKE3_TESTING build.
extern "C" unsigned g_cpu_features;

namespace lodra {
namespace {

// Feature bits of the library's dispatcher.
enum : unsigned {
    kSse2 = 1u << 0,
    kSsse3 = 1u << 1,
    kSse41 = 1u << 2,
    kAvx = 1u << 3,
    kAvx2 = 1u << 4,
    kAvx512F = 1u << 5,
    kAvx512VL = 1u << 6,
    kUndefined = 1u << 30,
};

// Hashes the data in a single update and renders the 32-byte output as lowercase hex, high nibble
// first, so byte 0x64 becomes "64".
std::string hex_digest(const std::vector<std::uint8_t>& data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (auto b : out) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

class Blake3Dispatch : public ::testing::Test {
protected:
    // Restores the undetected state so that a level forced in one test does not carry over into
    // the next.
    void TearDown() override { g_cpu_features = kUndefined; }
};

TEST_F(Blake3Dispatch, DetectsWhatTheCpuOffers) {
    g_cpu_features = kUndefined;
    (void)hex_digest(testing::blake3_input(1));
    const unsigned found = g_cpu_features;
    EXPECT_EQ((found & kSse41) != 0, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ((found & kAvx2) != 0, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ((found & kAvx512VL) != 0, __builtin_cpu_supports("avx512vl") != 0);
    EXPECT_EQ((found & kAvx512F) != 0, __builtin_cpu_supports("avx512f") != 0);
    RecordProperty("cpu_features", static_cast<int>(found));
}

TEST_F(Blake3Dispatch, EveryLevelTheCpuOffersMatchesB3sum) {
    g_cpu_features = kUndefined;
    (void)hex_digest(testing::blake3_input(1));
    const unsigned found = g_cpu_features;

    const std::pair<const char*, unsigned> levels[] = {
        {"portable", 0},
        {"sse2", kSse2},
        {"sse4.1", kSse2 | kSsse3 | kSse41},
        {"avx2", kSse2 | kSsse3 | kSse41 | kAvx | kAvx2},
        {"avx512", kSse2 | kSsse3 | kSse41 | kAvx | kAvx2 | kAvx512F | kAvx512VL},
    };
    for (const auto& [name, level] : levels) {
        // A level runs only if every bit it needs was detected; avx2 needs all five of its bits,
        // while portable (0) always runs.
        if ((found & level) != level) {
            std::printf("skipping %s: not offered by this CPU\n", name);
            continue;
        }
        g_cpu_features = level;
        for (const auto& v : testing::kBlake3Vectors) {
            EXPECT_EQ(hex_digest(testing::blake3_input(v.length)), v.hex) << name << " length " << v.length;
        }
    }
}

}  // namespace
}  // namespace lodra
