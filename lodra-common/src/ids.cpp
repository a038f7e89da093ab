/*
 * Generates time-ordered UUIDs: a 48-bit millisecond time, the version nibble 7, a 12-bit counter,
 * then random bits. LAST holds the last (millis << 12 | counter) value handed out in the process,
 * and the compare-exchange loop makes each id strictly greater than the one before, even within
 * one millisecond or after the clock steps back.
 */
#include "lodra/common/ids.hpp"

#include "lodra/common/random.hpp"

#include <cstdio>
#include <cstdlib>

namespace lodra::ids {

std::atomic<std::uint64_t> LAST{0};

namespace detail {

Uuid new_id_from(std::atomic<std::uint64_t>& last, Timestamp now, std::array<std::uint8_t, 10> random) noexcept {
    // Each millisecond starts its counter at a random point in the lower half, leaving at
    // least 2048 further ids before the counter carries into the millisecond field.
    const std::uint64_t start = static_cast<std::uint64_t>(random[0] & 7) << 8 | random[1];
    const std::int64_t ms = now.micros() / 1000;
    const std::uint64_t candidate = static_cast<std::uint64_t>(ms < 0 ? 0 : ms) << 12 | start;

    std::uint64_t prev = last.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        // Example: with prev 0x5000 and candidate 0x4FFF, next is 0x5001, so the id still
        // increases even though the clock went back.
        next = candidate > prev ? candidate : prev + 1;
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));

    const std::uint64_t millis = next >> 12;
    const std::uint64_t counter = next & 0xFFF;
    Uuid::Bytes b;
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | counter >> 8);
    b[7] = static_cast<std::uint8_t>(counter);
    // The top two bits 10 mark the RFC 4122 variant, and the other six bits are random.
    b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
    for (int i = 9; i < 16; ++i) b[i] = random[i - 6];
    return Uuid(b);
}

}  // namespace detail

Uuid new_id() noexcept {
    std::array<std::uint8_t, 10> random;
    if (auto r = random_bytes(std::as_writable_bytes(std::span(random))); !r) {
        std::fprintf(stderr, "fatal: the OS random source failed: %s\n", r.error().message().c_str());
        std::abort();
    }
    return detail::new_id_from(LAST, Timestamp::now(), random);
}

}  // namespace lodra::ids
