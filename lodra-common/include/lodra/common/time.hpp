#pragma once

#include "lodra/common/expected.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

namespace lodra {

// The RFC 3339 text of one Timestamp ("YYYY-MM-DDTHH:MM:SS.ffffffZ") in a fixed buffer.
struct Rfc3339Buf {
    std::array<char, 27> data;

    std::string_view as_str() const noexcept { return {data.data(), data.size()}; }
};

enum class ParseTimestampError : std::uint8_t {
    Syntax,      // "timestamp is not valid RFC 3339"
    OutOfRange,  // "timestamp field out of range"
};

std::string_view to_string(ParseTimestampError e) noexcept;

// Microseconds since 1970-01-01T00:00:00Z (UTC, proleptic Gregorian, no leap seconds).
// Values made here are always inside [MIN, MAX]; a raw value read from storage may not be,
// and is brought into range with `clamp` before it is shown.
class Timestamp {
public:
    static constexpr std::int64_t min_micros = -62'167'219'200'000'000;  // 0000-01-01T00:00:00Z
    static constexpr std::int64_t max_micros = 253'402'300'799'999'999;  // 9999-12-31T23:59:59.999999Z
    static const Timestamp MIN;
    static const Timestamp MAX;

    constexpr Timestamp() noexcept = default;
    // Takes the value as is (a stored INTEGER); see `clamp` for values that may be out of range.
    constexpr explicit Timestamp(std::int64_t micros) noexcept : micros_(micros) {}

    static constexpr Timestamp clamp(std::int64_t micros) noexcept {
        return Timestamp(micros < min_micros ? min_micros : micros > max_micros ? max_micros : micros);
    }

    static Timestamp now() noexcept { return from(std::chrono::system_clock::now()); }

    // The signed distance to the epoch in whole microseconds, truncated towards the epoch,
    // saturated to 64 bits and clamped into [MIN, MAX]. Any integer tick type is accepted, so
    // times beyond what system_clock's nanoseconds can hold (after 2262) convert too.
    template <class Rep, class Period>
    static constexpr Timestamp from(std::chrono::time_point<std::chrono::system_clock,
                                                            std::chrono::duration<Rep, Period>> t) noexcept {
        static_assert(std::is_integral_v<Rep>, "integer ticks only");
        using Ratio = std::ratio_divide<Period, std::micro>;
        __extension__ using Wide = __int128;
        const Wide micros = static_cast<Wide>(t.time_since_epoch().count()) * Ratio::num / Ratio::den;
        constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
        constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
        const Wide saturated = micros < lo ? lo : micros > hi ? hi : micros;
        return clamp(static_cast<std::int64_t>(saturated));
    }

    // Microsecond precision keeps the whole valid range representable (nanoseconds would not).
    constexpr std::chrono::sys_time<std::chrono::microseconds> to_sys() const noexcept {
        return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros_));
    }

    constexpr std::int64_t micros() const noexcept { return micros_; }
    constexpr bool in_range() const noexcept { return micros_ >= min_micros && micros_ <= max_micros; }

    // Whole seconds, rounded towards negative infinity (-1 µs gives -1).
    constexpr std::int64_t as_secs() const noexcept {
        const std::int64_t q = micros_ / 1'000'000;
        return (micros_ % 1'000'000 < 0) ? q - 1 : q;
    }

    // Always 27 bytes. A value outside [MIN, MAX] is clamped first so the text stays well formed.
    Rfc3339Buf to_rfc3339() const noexcept;
    std::string to_string() const { return std::string(to_rfc3339().as_str()); }

    // Strict RFC 3339: date, "T"/"t"/space, time, optional fraction, required zone.
    static Expected<Timestamp, ParseTimestampError> from_str(std::string_view text) noexcept;

    friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

private:
    std::int64_t micros_ = 0;
};

inline constexpr Timestamp Timestamp::MIN{Timestamp::min_micros};
inline constexpr Timestamp Timestamp::MAX{Timestamp::max_micros};

}  // namespace lodra

template <>
struct std::hash<lodra::Timestamp> {
    std::size_t operator()(lodra::Timestamp t) const noexcept { return std::hash<std::int64_t>{}(t.micros()); }
};

template <>
struct fmt::formatter<lodra::Timestamp> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(lodra::Timestamp t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_rfc3339().as_str(), ctx);
    }
};

template <>
struct fmt::formatter<lodra::ParseTimestampError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(lodra::ParseTimestampError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(lodra::to_string(e), ctx);
    }
};
