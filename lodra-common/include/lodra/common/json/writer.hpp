#pragma once

#include "lodra/common/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lodra::json {

// A failure to write JSON (text that is not valid UTF-8, a number that is not finite).
struct WriteError {
    std::string message;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// Compact JSON writer appending to a caller-owned string (no white space). Strings are
// written as they are except for the quotation mark, the backslash and control characters
// below 0x20; non-ASCII UTF-8 and "/" stay unescaped. Integers are exact, doubles take
// their shortest round-trip form. The first failure is kept; later output is undefined
// and the caller must check ok().
class Writer {
public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void uinteger(std::uint64_t u);
    void number(double d);
    void string(std::string_view s);
    void value(const Value& v);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    void fail(std::string message);

private:
    void before_value();
    void escaped(std::string_view s);

    std::string& out_;
    bool need_comma_ = false;
    std::string error_;
};

}  // namespace lodra::json
