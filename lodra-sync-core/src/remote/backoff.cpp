/*
 * Computes retry delays as capped exponential backoff with random jitter. Each BackoffGate keeps a
 * failure count and the instant before which no new attempt should start. The gate is shared by
 * concurrent callers, so each method takes its mutex; failure raises the count and pushes the wait
 * later, and success clears both.
 */
#include "lodra/core/remote/backoff.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace lodra::remote {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
__extension__ using U128 = unsigned __int128;

// Fills `out` from the OS random source; on failure from the wall clock (jitter only).
void jitter_bytes(unsigned char* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        // An interrupted call is retried; any other error, or zero bytes, ends the loop and the
        // clock fallback fills the buffer.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got == n) return;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    U128 v = ns > 0 ? static_cast<U128>(ns) : 0;
    // The fallback repeats the clock value's 16 bytes across the buffer.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * (i % 16)));
}

}  // namespace

Delay RetryPolicy::ceiling(std::uint32_t n) const noexcept {
    // Attempt 1 uses base unchanged and each later attempt doubles it, with the shift capped at
    // 32; base 100 ms at attempt 4 gives 800 ms before the max cap.
    std::uint32_t k = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 32);
    // The 128-bit product cannot overflow for any shift, and it is then saturated to the 64-bit
    // range.
    U128 product = static_cast<U128>(base.count()) << k;
    std::uint64_t ns = product > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(product);
    return std::min(Delay(ns), max);
}

Delay RetryPolicy::delay(std::uint32_t n, std::optional<Delay> retry_after) const noexcept {
    std::uint64_t c = ceiling(n).count();
    // c + 1 makes the ceiling itself reachable; a server retry_after longer than the jitter wins,
    // so 2 s beats any draw under an 800 ms ceiling.
    Delay jitter(random_below(c == kMaxU64 ? kMaxU64 : c + 1));
    return std::max(jitter, retry_after.value_or(Delay::zero()));
}

std::optional<Instant> BackoffGate::wait() const {
    std::lock_guard lock(mutex_);
    return state_.until;
}

Delay BackoffGate::failure(const RetryPolicy& policy, std::optional<Delay> retry_after, Instant now) {
    std::lock_guard lock(mutex_);
    // The count stops at its maximum instead of wrapping to zero.
    if (state_.failures != std::numeric_limits<std::uint32_t>::max()) ++state_.failures;
    Delay d = policy.delay(state_.failures, retry_after);
    Instant t = add_saturating(now, d);
    // When failures overlap, the wait end only moves later, never earlier.
    state_.until = state_.until ? std::max(*state_.until, t) : t;
    return d;
}

void BackoffGate::success() {
    std::lock_guard lock(mutex_);
    state_ = State{};
}

BackoffGate::State BackoffGate::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t random_below(std::uint64_t n) noexcept {
    if (n == 0) return 0;
    unsigned char b[8];
    jitter_bytes(b, sizeof b);
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | b[i];  // little-endian
    // The remainder is always below n.
    return r % n;
}

Instant add_saturating(Instant now, Delay d) noexcept {
    using Rep = Instant::duration::rep;
    auto room = Instant::max() - now;
    auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(room).count();
    // A delay at least as long as the room left before Instant::max saturates to it instead of
    // overflowing.
    if (d.count() >= static_cast<std::uint64_t>(std::max<Rep>(step, 0))) return Instant::max();
    return now + std::chrono::duration_cast<Instant::duration>(
                     std::chrono::nanoseconds(static_cast<Rep>(d.count())));
}

}  // namespace lodra::remote
