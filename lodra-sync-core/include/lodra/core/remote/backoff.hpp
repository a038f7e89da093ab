#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace lodra::remote {

// Unsigned nanoseconds: delay ceilings are capped at 2^64 - 1 ns, beyond a signed count.
using Delay = std::chrono::duration<std::uint64_t, std::nano>;
using Instant = std::chrono::steady_clock::time_point;

// Randomised exponential back-off.
struct RetryPolicy {
    Delay base = std::chrono::seconds(1);   // ceiling of the first failure
    Delay max = std::chrono::seconds(300);  // largest ceiling

    // base * 2^(n-1) (n = 0 counts as 1, the exponent stops at 32), never above max.
    Delay ceiling(std::uint32_t n) const noexcept;
    // A uniform value from 0 to ceiling(n) inclusive, but at least `retry_after`.
    Delay delay(std::uint32_t n, std::optional<Delay> retry_after) const noexcept;
};

// Back-off state shared by every request of one kind through one client: transient failures
// push the opening time out, a success or a definitive answer reopens it. The mutex is held
// only for field updates, never across a wait.
class BackoffGate {
public:
    struct State {
        std::optional<Instant> until;  // no request starts before it; none: open
        std::uint32_t failures = 0;    // consecutive transient failures; saturates
    };

    // The opening time to wait for, if any (the caller sleeps on its own clock).
    std::optional<Instant> wait() const;
    // Counts a transient failure seen at `now`; returns the delay it applied.
    Delay failure(const RetryPolicy& policy, std::optional<Delay> retry_after, Instant now);
    void success();
    State state() const;

private:
    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
};

// A uniform-ish number below n (0 for n = 0), for retry jitter only: when the operating
// system's random source fails it falls back to the wall clock, which is predictable. Anything
// that must be unpredictable uses the common random_bytes, which fails instead.
std::uint64_t random_below(std::uint64_t n) noexcept;

// now + d, saturating at the clock's largest instant.
Instant add_saturating(Instant now, Delay d) noexcept;

}  // namespace lodra::remote
