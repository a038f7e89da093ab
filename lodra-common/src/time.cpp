/*
 * Converts Timestamp values, which count microseconds from 1970-01-01T00:00:00Z, to and from RFC
 * 3339 text. Formatting uses floor division to split the count into a day, a second of that day
 * and microseconds, then turns the day into a Gregorian date with civil_from_days. Parsing walks
 * the text with Reader and checks field ranges only after the whole string has parsed, then goes
 * back through days_from_civil. The static_asserts pin both date conversions to known anchors at
 * compile time.
 */
#include "lodra/common/time.hpp"

namespace lodra {
namespace {

constexpr std::int64_t kMicrosPerSec = 1'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;

// Rounds toward negative infinity, while built-in division truncates toward zero. For
// floor_div(-1, 400), q is 0 and the remainder -1 has a sign unlike the divisor's, so the result
// is -1. Every instant before 1970 depends on this.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a % b < 0) != (b < 0)) ? q - 1 : q;
}

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1 to 12 because it indexes kDays directly; from_str checks the month before it
// calls this.
constexpr int days_in_month(std::int64_t y, int m) noexcept {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (era method, eras of 400 years).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    // Counts years from March so the leap day falls at the end of the counted year. Tracing
    // 1970-01-01: y becomes 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080. Then 4 * 146097
    // (the days in 400 Gregorian years) + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = m > 2 ? m - 3 : m + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// Inverse of days_from_civil. Tracing -1: shifted 719467, era 4, doe 135079, yoe 369, doy 305 and
// mp 9, so day is 31, month is 12 and year is 369 + 1600 = 1969, as the assert below expects.
constexpr Civil civil_from_days(std::int64_t days) noexcept {
    const std::int64_t shifted = days + 719'468;
    const std::int64_t era = floor_div(shifted, 146'097);
    const std::int64_t doe = shifted - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
// Ties min_micros to the first instant of year 0, the earliest year the four-digit year field can
// hold.
static_assert(days_from_civil(0, 1, 1) * kSecsPerDay * kMicrosPerSec == Timestamp::min_micros);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);

// Writes exactly width digits from right to left, zero-padded, and keeps only the low width
// digits; value must not be negative.
void put_digits(char* out, std::int64_t value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A cursor over the text; every read fails softly so the parser reports one syntax error.
class Reader {
public:
    explicit Reader(std::string_view s) noexcept : s_(s) {}

    // Needs exactly n digits. On a short or non-digit read it returns false and leaves pos_ and
    // out unchanged.
    bool digits(int n, int& out) noexcept {
        if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    bool literal(char c) noexcept {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool peek_digit() const noexcept { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    // Returns '\0' past the end, which no caller accepts as a separator or zone designator, so
    // truncated input becomes a syntax error.
    char next() noexcept { return pos_ < s_.size() ? s_[pos_++] : '\0'; }
    bool at_end() const noexcept { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view to_string(ParseTimestampError e) noexcept {
    switch (e) {
        case ParseTimestampError::Syntax: return "timestamp is not valid RFC 3339";
        case ParseTimestampError::OutOfRange: return "timestamp field out of range";
    }
    // Reached only for a value that matches neither enumerator, such as one cast from an integer.
    return "timestamp is not valid RFC 3339";
}

Rfc3339Buf Timestamp::to_rfc3339() const noexcept {
    const std::int64_t us = clamp(micros_).micros_;
    // Floor division keeps fraction and sod non-negative before 1970. For us = -1, secs is -1,
    // fraction 999999, days -1 and sod 86399, which formats as 1969-12-31T23:59:59.999999Z.
    const std::int64_t secs = floor_div(us, kMicrosPerSec);
    const std::int64_t fraction = us - secs * kMicrosPerSec;
    const std::int64_t days = floor_div(secs, kSecsPerDay);
    const std::int64_t sod = secs - days * kSecsPerDay;
    const Civil c = civil_from_days(days);

    // Fixed 27-character layout that always has six fractional digits and ends in Z; no numeric
    // offset is ever written.
    Rfc3339Buf out;
    char* p = out.data.data();
    put_digits(p, c.year, 4);
    p[4] = '-';
    put_digits(p + 5, c.month, 2);
    p[7] = '-';
    put_digits(p + 8, c.day, 2);
    p[10] = 'T';
    put_digits(p + 11, sod / 3600, 2);
    p[13] = ':';
    put_digits(p + 14, sod / 60 % 60, 2);
    p[16] = ':';
    put_digits(p + 17, sod % 60, 2);
    p[19] = '.';
    put_digits(p + 20, fraction, 6);
    p[26] = 'Z';
    return out;
}

// Any shape error returns Syntax before a range check runs. So a month of 13 in otherwise
// well-formed text reports OutOfRange, while the same text without its seconds field reports
// Syntax.
Expected<Timestamp, ParseTimestampError> Timestamp::from_str(std::string_view text) noexcept {
    const auto syntax = unexpected(ParseTimestampError::Syntax);
    const auto range = unexpected(ParseTimestampError::OutOfRange);

    Reader r(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day)) {
        return syntax;
    }
    const char sep = r.next();
    if (sep != 'T' && sep != 't' && sep != ' ') return syntax;
    if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
        return syntax;
    }

    std::int64_t fraction = 0;
    if (r.literal('.')) {
        if (!r.peek_digit()) return syntax;
        // Each digit gets the next lower power of ten: .5 adds 500000 microseconds and .25 adds
        // 250000. After six digits weight is 0, so later digits add nothing.
        std::int64_t weight = 100'000;
        while (r.peek_digit()) {
            // Digits past the sixth are accepted and dropped: truncation, not rounding.
            fraction += (r.next() - '0') * weight;
            weight /= 10;
        }
    }

    std::int64_t offset = 0;
    int off_hours = 0, off_minutes = 0;
    const char zone = r.next();
    if (zone == '+' || zone == '-') {
        if (!r.digits(2, off_hours) || !r.literal(':') || !r.digits(2, off_minutes)) return syntax;
        // Offset in seconds, subtracted below to reach UTC: +02:00 gives 7200, so 12:00:00+02:00
        // becomes 10:00:00 UTC.
        offset = (off_hours * 3600 + off_minutes * 60) * (zone == '-' ? -1 : 1);
    } else if (zone != 'Z' && zone != 'z') {
        return syntax;
    }
    if (!r.at_end()) return syntax;

    if (off_hours > 23 || off_minutes > 59) return range;
    if (month < 1 || month > 12) return range;
    if (day < 1 || day > days_in_month(year, month)) return range;
    if (hour > 23 || minute > 59 || second > 60) return range;

    // A leap second (60) simply rolls into the next minute.
    const std::int64_t secs = days_from_civil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 +
                              second - offset;
    const std::int64_t micros = secs * kMicrosPerSec + fraction;
    // Catches instants that the four-digit fields allow but Timestamp cannot hold. For example,
    // midnight at the start of year 0 with a +01:00 offset lands an hour before min_micros.
    if (micros < min_micros || micros > max_micros) return range;
    return Timestamp(micros);
}

}  // namespace lodra
