#pragma once

#include "lodra/common/expected.hpp"

#include <cstddef>
#include <span>
#include <system_error>

namespace lodra {

// Fills `out` from the operating system's random source (getrandom, or /dev/urandom where a
// sandbox refuses the call). There is deliberately no weaker fallback: callers use this for
// values that must be unpredictable, and a failure fails their operation.
Expected<void, std::error_code> random_bytes(std::span<std::byte> out) noexcept;

}  // namespace lodra
