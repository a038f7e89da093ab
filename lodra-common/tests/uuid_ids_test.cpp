/*
 * Tests UUID text parsing and formatting, byte access and ordering, `random_bytes`, and the
 * version-7 id generator. `ids::detail::new_id_from` gets a fixed clock, a caller-owned atomic
 * holding the last value, and fixed random bytes, so each field can be checked exactly.
 * `fields_of` and `expect_v7_layout` decode the bytes back into the millisecond field, the 12-bit
 * counter and the version and variant bits. The thread test calls `ids::new_id` from many threads
 * and checks that the ids are ordered and distinct.
 */
#include "lodra/common/ids.hpp"
#include "lodra/common/random.hpp"
#include "lodra/common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace lodra {
namespace {

// Every accepted form must parse to this value, then print back in this lowercase hyphenated form.
constexpr std::string_view kText = "0191e4b2-7c3a-7d4e-8f01-23456789abcd";

TEST(Uuid, ParsesEveryStandardFormInEitherCase) {
    // Hyphenated, bare 32 hex digits, braced and `urn:uuid:` forms, in upper, lower or mixed case.
    const std::string_view forms[] = {
        "0191e4b2-7c3a-7d4e-8f01-23456789abcd",
        "0191E4B2-7C3A-7D4E-8F01-23456789ABCD",
        "0191e4b27c3a7d4e8f0123456789abcd",
        "0191E4B27c3a7d4e8f0123456789ABCD",
        "{0191e4b2-7c3a-7d4e-8f01-23456789abcd}",
        "{0191E4B2-7C3A-7D4E-8F01-23456789ABCD}",
        "urn:uuid:0191e4b2-7c3a-7d4e-8f01-23456789abcd",
        "URN:UUID:0191E4B2-7C3A-7D4E-8F01-23456789ABCD",
    };
    for (auto text : forms) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_buf().as_str(), kText) << text;
        EXPECT_EQ(fmt::format("{}", *u), kText);
    }
    const auto u = *Uuid::parse(kText);
    EXPECT_EQ(u.bytes()[0], 0x01);
    EXPECT_EQ(u.bytes()[15], 0xcd);
    EXPECT_EQ(u.version(), 7);
}

TEST(Uuid, RefusesOtherTexts) {
    // Braces and the `urn:uuid:` prefix are accepted only around the hyphenated form, so the
    // bare-hex versions of those fail here too.
    const std::string_view bad[] = {
        "",
        "0191e4b2-7c3a-7d4e-8f01-23456789abc",
        "0191e4b2-7c3a-7d4e-8f01-23456789abcde",
        "0191e4b2-7c3a-7d4e-8f0123456789abcd",   // a hyphen missing
        "0191e4b27-c3a-7d4e-8f01-23456789abcd",  // hyphen in the wrong place
        "0191e4b2-7c3a-7d4e-8f01-23456789abcg",
        "0191e4b27c3a7d4e8f0123456789abc ",
        "0191e4b2+7c3a+7d4e+8f01+23456789abcd",
        "{0191e4b2-7c3a-7d4e-8f01-23456789abcd]",
        "(0191e4b2-7c3a-7d4e-8f01-23456789abcd)",
        "{0191e4b27c3a7d4e8f0123456789abcd}",
        "urn:uuid:0191e4b27c3a7d4e8f0123456789abcd",
        "urn:uid::0191e4b2-7c3a-7d4e-8f01-23456789abcd",
        "urn:uuid:{0191e4b2-7c3a-7d4e-8f01-23456789abcd",
        "0x91e4b2-7c3a-7d4e-8f01-23456789abcd",
    };
    for (auto text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, BytesAndOrdering) {
    std::array<std::uint8_t, 17> raw{};
    raw[0] = 0x80;
    // Only a span of exactly 16 bytes is accepted; 15 and 17 both fail.
    ASSERT_TRUE(Uuid::from_slice(std::span(raw).first(16)));
    EXPECT_FALSE(Uuid::from_slice(std::span(raw)));
    EXPECT_FALSE(Uuid::from_slice(std::span(raw).first(15)));

    const auto high = *Uuid::from_slice(std::span(raw).first(16));
    const auto low = *Uuid::parse("7fffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_LT(low, high);  // byte-wise and unsigned: the big-endian number order
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_FALSE(high.is_nil());
}

TEST(RandomBytes, FillsBuffersOfAnySize) {
    std::vector<std::byte> a(100'000), b(100'000);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    const auto zeros = std::count(a.begin(), a.end(), std::byte{0});
    EXPECT_LT(zeros, 1000);  // about 390 expected
    // An empty buffer succeeds and writes nothing.
    EXPECT_TRUE(random_bytes({}));
}

struct Fields {
    std::uint64_t millis;
    std::uint32_t counter;
};

// Bytes 0 to 5 form the big-endian 48-bit millisecond field. The counter is the low nibble of byte
// 6 (below the version nibble) followed by byte 7, so it runs from 0 to 4095.
Fields fields_of(const Uuid& u) {
    const auto& b = u.bytes();
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
    return {ms, static_cast<std::uint32_t>((b[6] & 0x0F) << 8 | b[7])};
}

// The version 7 sits in the high nibble of byte 6, and the variant bits 0b10 sit in the top two
// bits of byte 8.
void expect_v7_layout(const Uuid& u) {
    EXPECT_EQ(u.bytes()[6] >> 4, 7) << u.to_string();
    EXPECT_EQ(u.bytes()[8] >> 6, 0b10) << u.to_string();
}

TEST(NewId, LayoutFromFixedClockAndRandomBytes) {
    std::atomic<std::uint64_t> last{0};
    const std::array<std::uint8_t, 10> rnd{0xFD, 0x34, 0xFF, 1, 2, 3, 4, 5, 6, 7};
    const auto id = ids::detail::new_id_from(last, Timestamp(1'700'000'000'123'999), rnd);
    expect_v7_layout(id);
    // The microseconds are truncated to milliseconds: 123'999 µs gives 123 ms, not 124.
    EXPECT_EQ(fields_of(id).millis, 1'700'000'000'123u);
    EXPECT_EQ(fields_of(id).counter, 0x534u);  // low three bits of byte 0, then byte 1
    EXPECT_EQ(id.bytes()[8], 0xBF);            // variant over the low six bits of byte 2
    // Bytes 9 to 15 are copied from random bytes 3 to 9.
    for (int i = 9; i < 16; ++i) EXPECT_EQ(id.bytes()[i], rnd[i - 6]);

    // Before the epoch the millisecond field is 0.
    std::atomic<std::uint64_t> fresh{0};
    // Negative microseconds give a millisecond field of 0.
    EXPECT_EQ(fields_of(ids::detail::new_id_from(fresh, Timestamp(-5'000), rnd)).millis, 0u);
}

TEST(NewId, BurstInOneMillisecondStaysIncreasingAndCounterCarries) {
    std::atomic<std::uint64_t> last{0};
    const Timestamp clock(1'700'000'000'000'000);
    const std::uint64_t ms = 1'700'000'000'000;
    // Counter starts at 2047, the highest start: it overflows after 2049 ids.
    const std::array<std::uint8_t, 10> top{0x07, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};

    std::vector<Uuid> made;
    // The clock and the random bytes never change, so only the counter, and then the millisecond
    // field, can make the ids differ.
    for (int i = 0; i < 5000; ++i) made.push_back(ids::detail::new_id_from(last, clock, top));
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
    // 0x07 gives 7 through its low three bits, and 0xFF follows it: 0x7FF is 2047.
    EXPECT_EQ(fields_of(made[0]).counter, 2047u);
    EXPECT_EQ(fields_of(made[2048]).millis, ms);
    // 2047 + 2048 = 4095, the largest 12-bit counter; the next id has to carry into the
    // milliseconds.
    EXPECT_EQ(fields_of(made[2048]).counter, 4095u);
    EXPECT_EQ(fields_of(made[2049]).millis, ms + 1);  // moved ahead of the clock
    EXPECT_EQ(fields_of(made[2049]).counter, 0u);
    for (const auto& id : made) expect_v7_layout(id);

    // A clock that has not caught up continues from the last value ...
    const auto next = ids::detail::new_id_from(last, Timestamp(clock.micros() + 1000), {});
    EXPECT_GT(next, made.back());
    EXPECT_EQ(fields_of(next).millis, ms + 1);
    // Ids 2049 to 4999 used counters 0 to 2950 at ms + 1. The clock now also reads ms + 1, which
    // is not ahead, so the counter goes on to 2951.
    EXPECT_EQ(fields_of(next).counter, 5000u - 2049u);
    // ... and one that is ahead again takes over.
    const auto later = ids::detail::new_id_from(last, Timestamp(clock.micros() + 10'000), {});
    EXPECT_EQ(fields_of(later).millis, ms + 10);
    // A clock that steps back never makes a smaller id.
    EXPECT_GT(ids::detail::new_id_from(last, Timestamp(0), top), later);
}

TEST(NewId, StrictlyIncreasingAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20'000;
    std::vector<std::vector<Uuid>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            made[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(ids::new_id());
        });
    }
    for (auto& th : threads) th.join();

    std::set<Uuid> all;
    for (const auto& seq : made) {
        // `greater_equal` finds any adjacent pair that does not strictly increase, so a per-thread
        // repeat or step back fails.
        EXPECT_TRUE(std::adjacent_find(seq.begin(), seq.end(), std::greater_equal<>()) == seq.end());
        all.insert(seq.begin(), seq.end());
    }
    // The set removes duplicates, so equal sizes mean no two threads produced the same id.
    EXPECT_EQ(all.size(), std::size_t{kThreads} * kPerThread);

    const auto after = ids::new_id();
    EXPECT_GT(after, *all.rbegin());
    expect_v7_layout(after);
    const auto now_ms = static_cast<std::uint64_t>(Timestamp::now().micros() / 1000);
    EXPECT_LE(fields_of(after).millis, now_ms + 1000);  // the counter carries a little at most
    // The millisecond field may be at most one minute behind the clock.
    EXPECT_GE(fields_of(after).millis + 60'000, now_ms);
}

}  // namespace
}  // namespace lodra
