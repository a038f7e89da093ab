/*
 * Writer appends compact JSON to the string it was built with. One need_comma_ flag places the
 * separators: each value sets it, while opening a container or writing a key clears it, so nesting
 * needs no stack. Errors do not stop writing. The first message is kept, a non-finite number is
 * written as 0, and an invalid UTF-8 byte is copied unescaped.
 */
#include "lodra/common/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace lodra::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // cont checks the bound before reading, so a sequence cut off by the end of s counts as
    // invalid.
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 only start overlong two-byte forms, so the range begins at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // Example: E0 80 80 would encode U+0000 in three bytes, so the second byte must be at
        // least A0.
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

void Writer::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

void Writer::before_value() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
    before_value();
    // 24 bytes hold the 20 characters of INT64_MIN or UINT64_MAX.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t u) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    if (!std::isfinite(d)) {
        fail("cannot write a number that is not finite");
        d = 0;
    }
    before_value();
    // 32 bytes cover the shortest round-trip form of any double, which is what to_chars writes
    // without a format argument.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    // Example: 3.0 prints as "3" and gets ".0" appended below, while 1e+20 already has an exponent
    // and is left as it is.
    out_ += text;
    // Keep a double recognisable as one when read back.
    if (text.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

void Writer::string(std::string_view s) {
    before_value();
    escaped(s);
}

// Bytes that need no escape are copied in runs with one append. Only a quote, a backslash or a
// control byte below 0x20 flushes the run and writes an escape. Valid multi-byte UTF-8 stays in
// the run. An invalid lead byte records an error and stays in the run as a single byte.
void Writer::escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                fail("cannot write text that is not valid UTF-8");
                n = 1;
            }
            i += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out_.append(s.data() + run, i - run);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 15];
        }
        run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    need_comma_ = false;
}

// Writes its own comma rather than calling before_value, then clears need_comma_ so the value that
// follows adds none.
void Writer::key(std::string_view k) {
    if (need_comma_) out_ += ',';
    escaped(k);
    out_ += ':';
    need_comma_ = false;
}

void Writer::end_object() {
    out_ += '}';
    need_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    need_comma_ = false;
}

void Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
}

// Recurses through containers and writes object members in stored order, duplicate keys included.
void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: null(); break;
        case Value::Kind::Bool: boolean(v.as_bool()); break;
        case Value::Kind::Int: integer(v.as_int()); break;
        case Value::Kind::UInt: uinteger(v.as_uint()); break;
        case Value::Kind::Double: number(v.as_double()); break;
        case Value::Kind::String: string(v.as_string()); break;
        case Value::Kind::Array:
            begin_array();
            for (const Value& e : v.as_array()) value(e);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object().members()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

}  // namespace lodra::json
