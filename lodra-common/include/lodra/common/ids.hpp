#pragma once

#include "lodra/common/time.hpp"
#include "lodra/common/uuid.hpp"

#include <array>
#include <atomic>
#include <cstdint>

namespace lodra::ids {

// The last value handed out: Unix milliseconds << 12 plus a 12-bit counter. Process-wide.
extern std::atomic<std::uint64_t> LAST;

// A fresh version-7 UUID, strictly greater (as a 128-bit big-endian number) than every id this
// process made before, from any thread. Used for idempotency keys, device ids and similar.
//
// The random bits come from the OS random source. If that source fails (it cannot on a
// supported Linux kernel; only a broken sandbox could make it) the process aborts with a
// message: there is no sound fallback for ids that must not collide across devices, and the
// callers have no meaningful way to go on without one.
Uuid new_id() noexcept;

namespace detail {

// The algorithm with its inputs passed in, so tests can fix the clock and the random bytes.
Uuid new_id_from(std::atomic<std::uint64_t>& last, Timestamp now, std::array<std::uint8_t, 10> random) noexcept;

}  // namespace detail
}  // namespace lodra::ids
