/*
 * Tests retry timing: the policy's ceiling and jittered delay, random_below, BackoffGate and
 * saturating addition. The default ceiling doubles from 1 s and stops at 300 s; a delay stays
 * under the ceiling but never below a server's Retry-After. The gate counts failures and holds an
 * opening instant that only moves later until success clears both, and all arithmetic clamps at
 * the maximum instead of wrapping.
 */
#include "lodra/core/remote/backoff.hpp"

#include <gtest/gtest.h>

namespace lodra::remote {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, Ceilings) {
    RetryPolicy p;
    // Attempts 0 and 1 both give 1 s; attempt n gives 2^(n-1) s, so 9 gives 256 s and 10 would
    // give 512 s, capped at 300 s.
    EXPECT_EQ(p.ceiling(0), Delay(1s));
    EXPECT_EQ(p.ceiling(1), Delay(1s));
    EXPECT_EQ(p.ceiling(2), Delay(2s));
    EXPECT_EQ(p.ceiling(9), Delay(256s));
    EXPECT_EQ(p.ceiling(10), Delay(300s));
    EXPECT_EQ(p.ceiling(40), Delay(300s));

    // The product saturates instead of wrapping.
    RetryPolicy huge{Delay(std::uint64_t(1) << 40), Delay(~std::uint64_t(0))};
    // 2^40 times 2^32 for attempt 33 is 2^72, past 64 bits, so the result clamps to the largest
    // count.
    EXPECT_EQ(huge.ceiling(33).count(), ~std::uint64_t(0));
    EXPECT_EQ(huge.ceiling(100).count(), ~std::uint64_t(0));
    EXPECT_LE(huge.delay(100, std::nullopt).count(), ~std::uint64_t(0));
}

TEST(RetryPolicy, DelayIsJitterButAtLeastRetryAfter) {
    RetryPolicy p;
    for (int i = 0; i < 200; ++i) {
        // Repeated 200 times to sample the jitter; attempt 3 has a 4 s ceiling.
        EXPECT_LE(p.delay(1, std::nullopt), Delay(1s));
        EXPECT_LE(p.delay(3, std::nullopt), Delay(4s));
        // A 30 s Retry-After is above the 1 s ceiling and wins.
        EXPECT_GE(p.delay(1, Delay(30s)), Delay(30s));
    }
    RetryPolicy zero{Delay(0), Delay(0)};
    EXPECT_EQ(zero.delay(5, std::nullopt), Delay(0));
}

TEST(RandomBelow, Bounds) {
    // Bounds 0 and 1 both give 0; an empty range is not an error.
    EXPECT_EQ(random_below(0), 0u);
    EXPECT_EQ(random_below(1), 0u);
    bool saw_high = false;
    for (int i = 0; i < 1000; ++i) {
        auto v = random_below(10);
        EXPECT_LT(v, 10u);
        // Reaching the upper half shows the draws are not stuck low.
        saw_high |= v >= 5;
    }
    EXPECT_TRUE(saw_high);
}

TEST(BackoffGate, FailuresPushOutAndSuccessReopens) {
    BackoffGate gate;
    RetryPolicy p;
    Instant now{};
    // A new gate is open: no waiting instant.
    EXPECT_EQ(gate.wait(), std::nullopt);

    // With a 10 s Retry-After the delay is at least 10 s, and the gate opens at now plus that
    // delay.
    Delay d1 = gate.failure(p, Delay(10s), now);
    EXPECT_GE(d1, Delay(10s));
    ASSERT_TRUE(gate.wait());
    EXPECT_EQ(*gate.wait(), now + std::chrono::duration_cast<Instant::duration>(d1));

    // A shorter later failure never moves the opening time earlier.
    Instant first = *gate.wait();
    // This delay is at most the 2 s ceiling, well under 10 s, yet the opening instant does not
    // move earlier.
    gate.failure(p, std::nullopt, now);
    EXPECT_GE(*gate.wait(), first);
    EXPECT_EQ(gate.state().failures, 2u);

    gate.success();
    EXPECT_EQ(gate.wait(), std::nullopt);
    EXPECT_EQ(gate.state().failures, 0u);
}

TEST(BackoffGate, SaturatesAtTheClocksEnd) {
    // max minus 1 s plus 2 s would pass the end of the clock, so it clamps to max.
    EXPECT_EQ(add_saturating(Instant::max() - 1s, Delay(2s)), Instant::max());
    EXPECT_EQ(add_saturating(Instant{}, Delay(~std::uint64_t(0))), Instant::max());
    EXPECT_EQ(add_saturating(Instant{}, Delay(1s)), Instant{} + 1s);
}

}  // namespace
}  // namespace lodra::remote
