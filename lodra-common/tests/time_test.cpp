/*
 * Tests Timestamp, a signed count of microseconds since the Unix epoch limited to years 0000
 * through 9999. The cases cover RFC 3339 formatting (six fractional digits and "Z"), parsing with
 * zone offsets, leap seconds and extra fraction digits, and the two parse error kinds. They also
 * cover conversion from std::chrono system times with truncation and saturation, flooring to
 * seconds, and clamping. A seeded random sweep compares formatting with the standard calendar and
 * checks that parsing the text gives the same value back.
 */
#include "lodra/common/time.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lodra {
namespace {

using namespace std::chrono;

constexpr std::int64_t kLeapDayNoonUtc = 1'709'208'000'000'000;  // 2024-02-29T12:00:00Z

TEST(Timestamp, ToRfc3339) {
    // Negative values count back from the epoch, so -1 is the last microsecond of 1969. min_micros
    // and max_micros are pinned to the first microsecond of 0000 and the last of 9999.
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {1, "1970-01-01T00:00:00.000001Z"},
        {Timestamp::min_micros, "0000-01-01T00:00:00.000000Z"},
        {Timestamp::max_micros, "9999-12-31T23:59:59.999999Z"},
        {kLeapDayNoonUtc, "2024-02-29T12:00:00.000000Z"},
        {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},
        {-2'203'891'200'000'000, "1900-03-01T00:00:00.000000Z"},  // 1900 is not a leap year
        {-62'162'035'200'000'000, "0000-03-01T00:00:00.000000Z"},  // year 0 is a leap year
        {-62'135'596'800'000'001, "0000-12-31T23:59:59.999999Z"},
    };
    for (const auto& [micros, text] : cases) {
        EXPECT_EQ(Timestamp(micros).to_rfc3339().as_str(), text) << micros;
        // fmt formatting must give the same text as to_rfc3339.
        EXPECT_EQ(fmt::format("{}", Timestamp(micros)), text);
    }
    // Out-of-range stored values are clamped rather than written as a malformed text.
    EXPECT_EQ(Timestamp(INT64_MAX).to_rfc3339().as_str(), "9999-12-31T23:59:59.999999Z");
    EXPECT_EQ(Timestamp(INT64_MIN).to_rfc3339().as_str(), "0000-01-01T00:00:00.000000Z");
}

TEST(Timestamp, FromStrAccepts) {
    // Offsets are subtracted to reach UTC: 12:00+01:00 is 11:00Z, 3'600'000'000 µs before
    // kLeapDayNoonUtc, and -00:30 lands 1'800'000'000 µs after it.
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999999Z", -1},
        {"2024-02-29T12:00:00+01:00", kLeapDayNoonUtc - 3'600'000'000},
        {"2024-02-29T11:00:00Z", kLeapDayNoonUtc - 3'600'000'000},
        {"2024-02-29T12:00:00-00:30", kLeapDayNoonUtc + 1'800'000'000},
        {"1970-01-01T00:00:00.1234567Z", 123'456},  // digits past the sixth are dropped
        {"1970-01-01T00:00:00.9999999999Z", 999'999},
        {"1970-01-01T00:00:00.5Z", 500'000},
        {"1970-01-01 00:00:60z", 60'000'000},  // space, lower-case z and a leap second together
        {"1970-01-01t00:01:00Z", 60'000'000},
        {"0000-01-01T00:00:00Z", Timestamp::min_micros},
        {"0000-01-01T00:59:00+00:59", Timestamp::min_micros},
        {"9999-12-31T23:59:59.999999Z", Timestamp::max_micros},
        {"9999-12-31T23:59:59.999999+23:59", Timestamp::max_micros - 86'340'000'000},
        {"2000-02-29T00:00:00Z", 951'782'400'000'000},
        {"2023-12-31T23:59:60Z", 1'704'067'200'000'000},  // rolls into the next year
    };
    for (const auto& [text, micros] : cases) {
        auto r = Timestamp::from_str(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->micros(), micros) << text;
    }
}

TEST(Timestamp, FromStrRefuses) {
    constexpr auto S = ParseTimestampError::Syntax;
    constexpr auto R = ParseTimestampError::OutOfRange;
    // Syntax means the shape of the text is wrong. OutOfRange means well-formed fields outside
    // calendar or clock limits, or a valid text whose UTC instant falls outside
    // min_micros..max_micros, as with -01:00 or :60 at the very end of 9999.
    const std::pair<std::string_view, ParseTimestampError> cases[] = {
        {"", S},
        {"2024-02-29T12:00:00", S},  // no zone
        {"2024-02-29T12:00:00.Z", S},  // "." without digits
        {"2024-02-29T12:00:00.", S},
        {"2024-02-29T12:00Z", S},  // seconds are required
        {"2024-02-29X12:00:00Z", S},
        {"2024-2-29T12:00:00Z", S},
        {"+2024-02-29T12:00:00Z", S},
        {"2024-02-29T12:00:00ZZ", S},  // trailing bytes
        {"2024-02-29T12:00:00Z ", S},
        {"2024-02-29T12:00:00+0100", S},
        {"2024-02-29T12:00:00+01", S},
        {"2024-02-29T12:00:00 +01:00", S},
        {"2024-02-29T12:00:00.12a4Z", S},
        {"2024-02-29T1:00:00Z", S},
        {"2024-0a-29T12:00:00Z", S},
        {"2023-13-01T00:00:00", S},  // syntax is checked before ranges
        {"2023-02-29T12:00:00+01:00", R},
        {"2100-02-29T00:00:00Z", R},
        {"2024-02-30T00:00:00Z", R},
        {"2024-04-31T00:00:00Z", R},
        {"2024-00-10T00:00:00Z", R},
        {"2024-13-10T00:00:00Z", R},
        {"2024-01-00T00:00:00Z", R},
        {"2024-01-01T24:00:00Z", R},
        {"2024-01-01T00:60:00Z", R},
        {"2024-01-01T00:00:61Z", R},
        {"2024-01-01T00:00:00+24:00", R},
        {"2024-01-01T00:00:00+00:60", R},
        {"9999-12-31T23:59:59-01:00", R},  // beyond the maximum
        {"9999-12-31T23:59:60Z", R},
        {"0000-01-01T00:00:00+00:01", R},  // before the minimum
    };
    for (const auto& [text, error] : cases) {
        auto r = Timestamp::from_str(text);
        // ASSERT_FALSE stops the case before r.error() would be read from a success.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
    EXPECT_EQ(fmt::format("{}", S), "timestamp is not valid RFC 3339");
    EXPECT_EQ(fmt::format("{}", R), "timestamp field out of range");
}

TEST(Timestamp, LeapSecondEqualsNextMinute) {
    // Second 60 counts as the first second of the next minute, so both texts give the same count.
    EXPECT_EQ(Timestamp::from_str("2024-06-30T00:00:60Z")->micros(),
              Timestamp::from_str("2024-06-30T00:01:00Z")->micros());
}

// Formats through the standard calendar, an implementation independent of ours.
std::string reference_text(std::int64_t micros) {
    const sys_time<microseconds> t{microseconds(micros)};
    // floor, unlike truncation, puts a negative time on the earlier day with a non-negative time
    // of day: -1 µs gives 1969-12-31 and 23:59:59.999999.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                       tod.subseconds().count());
}

TEST(Timestamp, SampledRoundTripAgreesWithStandardCalendar) {
    // A fixed seed makes any failing sample reproducible.
    std::mt19937_64 rng(20240229);
    std::uniform_int_distribution<std::int64_t> anywhere(Timestamp::min_micros, Timestamp::max_micros);
    // ±5e15 µs is about 158 years either side of 1970, so dense coverage near the epoch alternates
    // with samples across the whole range.
    std::uniform_int_distribution<std::int64_t> near_epoch(-5'000'000'000'000'000, 5'000'000'000'000'000);
    for (int i = 0; i < 200'000; ++i) {
        std::int64_t micros = (i % 2) ? anywhere(rng) : near_epoch(rng);
        // % truncates toward zero, so negative values move up to the midnight at or above them:
        // -86'400'000'001 has remainder -1 and becomes -86'400'000'000.
        if (i % 5 == 0) micros -= micros % 86'400'000'000;  // day boundaries
        if (micros < Timestamp::min_micros) micros = Timestamp::min_micros;
        const auto text = Timestamp(micros).to_rfc3339();
        ASSERT_EQ(text.as_str(), reference_text(micros)) << micros;
        auto back = Timestamp::from_str(text.as_str());
        ASSERT_TRUE(back) << text.as_str();
        // Each sample must match the reference text and then parse back to the same count.
        ASSERT_EQ(back->micros(), micros) << text.as_str();
    }
}

TEST(Timestamp, FromSystemTime) {
    EXPECT_EQ(Timestamp::from(sys_time<nanoseconds>(nanoseconds(-1))).micros(), 0);  // towards the epoch
    // Truncation toward zero: -1'999 ns gives -1 µs, not floor's -2, and 1'999 ns gives 1.
    EXPECT_EQ(Timestamp::from(sys_time<nanoseconds>(nanoseconds(-1'999))).micros(), -1);
    EXPECT_EQ(Timestamp::from(sys_time<nanoseconds>(nanoseconds(1'999))).micros(), 1);
    EXPECT_EQ(Timestamp::from(sys_seconds(seconds(-2))).micros(), -2'000'000);

    const sys_days after_9999 = year{10000} / 1 / 1;
    const sys_days before_0 = year{-1} / 12 / 31;
    // Days past either end give MAX or MIN rather than an out-of-range value.
    EXPECT_EQ(Timestamp::from(after_9999), Timestamp::MAX);
    EXPECT_EQ(Timestamp::from(before_0), Timestamp::MIN);
    EXPECT_EQ(Timestamp::from(sys_time<hours>(hours(INT64_MAX))), Timestamp::MAX);  // saturates
    EXPECT_EQ(Timestamp::from(sys_time<hours>(hours(INT64_MIN))), Timestamp::MIN);

    const Timestamp t(kLeapDayNoonUtc + 7);
    // to_sys keeps the odd 7 µs, so the round trip is exact.
    EXPECT_EQ(Timestamp::from(t.to_sys()), t);
    // to_sys counts microseconds, so the count equals min_micros.
    EXPECT_EQ(Timestamp::MIN.to_sys().time_since_epoch().count(), Timestamp::min_micros);

    const auto before = Timestamp::from(system_clock::now());
    const auto now = Timestamp::now();
    // EXPECT_LE allows both readings to fall in the same microsecond.
    EXPECT_LE(before, now);
}

TEST(Timestamp, AsSecsFloorsAndClampBounds) {
    // as_secs floors: 999'999 µs gives 0, -1 µs gives -1, and -1'000'001 µs gives -2.
    const std::pair<std::int64_t, std::int64_t> secs[] = {
        {0, 0}, {-1, -1}, {999'999, 0}, {1'000'000, 1}, {-1'000'000, -1}, {-1'000'001, -2},
        {Timestamp::min_micros, -62'167'219'200}, {Timestamp::max_micros, 253'402'300'799},
    };
    for (const auto& [micros, s] : secs) EXPECT_EQ(Timestamp(micros).as_secs(), s) << micros;

    EXPECT_EQ(Timestamp::clamp(INT64_MIN), Timestamp::MIN);
    EXPECT_EQ(Timestamp::clamp(INT64_MAX), Timestamp::MAX);
    EXPECT_EQ(Timestamp::clamp(-5).micros(), -5);
    // The constructor does not clamp, so in_range reports a value one past max_micros as false.
    EXPECT_FALSE(Timestamp(Timestamp::max_micros + 1).in_range());
    EXPECT_TRUE(Timestamp::MIN.in_range());
}

}  // namespace
}  // namespace lodra
