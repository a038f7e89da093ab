/*
 * Builds the decoder's error messages. Each failure helper describes the offending value, records
 * its text offset through fail and clears the path. Only segments pushed with in_key and in_index
 * after that point appear. error() walks them from last to first, so segments pushed innermost
 * first print outermost first.
 */
#include "lodra/common/json/codec.hpp"

#include <fmt/format.h>


namespace lodra::json {
namespace {

// Values quoted in messages are cut short; the path and the expected form say enough.
constexpr std::size_t kQuoteLimit = 64;

// Writes s as an escaped JSON string. Past kQuoteLimit bytes it keeps at most that many and puts
// "..." inside the closing quote, which sits at out.size() - 1.
std::string quoted(std::string_view s) {
    bool cut = s.size() > kQuoteLimit;
    if (cut) {
        std::size_t n = kQuoteLimit;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // character boundary
        s = s.substr(0, n);
    }
    std::string out;
    Writer w(out);
    w.string(s);
    if (cut) out.insert(out.size() - 1, "...");
    return out;
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean true" : "boolean false";
        case Value::Kind::Int: return fmt::format("integer {}", v.as_int());
        case Value::Kind::UInt: return fmt::format("integer {}", v.as_uint());
        case Value::Kind::Double: {
            std::string out;
            Writer w(out);
            w.number(v.as_double());
            return "floating point " + out;
        }
        case Value::Kind::String: return "string " + quoted(v.as_string());
        case Value::Kind::Array: return "a sequence";
        case Value::Kind::Object: return "a map";
    }
    return "a value";
}

// A single text gets no "one of" prefix. Example: {"a", "b"} gives one of "a", "b".
std::string one_of(const std::string_view* texts, std::size_t n) {
    if (n == 0) return "no value";
    std::string out = n == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += quoted(texts[i]);
    }
    return out;
}

// Always returns false, so read functions can return the helper's result directly.
bool Decoder::fail(const Value& at, std::string message) {
    message_ = std::move(message);
    offset_ = at.offset();
    path_.clear();
    return false;
}

bool Decoder::invalid_type(const Value& got, std::string_view expected) {
    return fail(got, fmt::format("invalid type: {}, expected {}", describe(got), expected));
}

bool Decoder::invalid_value(const Value& got, std::string_view expected) {
    return fail(got, fmt::format("invalid value: {}, expected {}", describe(got), expected));
}

bool Decoder::missing_field(const Value& object, std::string_view key) {
    return fail(object, fmt::format("missing field {}", quoted(key)));
}

bool Decoder::duplicate_field(const Value& at, std::string_view key) {
    return fail(at, fmt::format("duplicate field {}", quoted(key)));
}

bool Decoder::unknown_field(const Value& at, std::string_view key, std::string_view expected) {
    return fail(at, fmt::format("unknown field {}, expected {}", quoted(key), expected));
}

bool Decoder::unknown_variant(const Value& at, std::string_view text, std::string_view expected) {
    return fail(at, fmt::format("unknown variant {}, expected {}", quoted(text), expected));
}

void Decoder::in_key(std::string_view key) { path_.push_back(Segment{std::string(key), false}); }

void Decoder::in_index(std::size_t index) { path_.push_back(Segment{fmt::format("[{}]", index), true}); }

// Example: segments pushed as "b", "[2]", "a" print as a[2].b: message. No dot goes before an
// index segment. Line and column are added only when the source text is given and the value has an
// offset.
ReadError Decoder::error(std::string_view text) const {
    ReadError e;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (!e.message.empty() && !it->index) e.message += '.';
        e.message += it->text;
    }
    if (!e.message.empty()) e.message += ": ";
    e.message += message_;
    if (!text.empty() && offset_ != Value::npos) {
        auto [line, column] = line_column(text, offset_);
        e.line = line;
        e.column = column;
    }
    return e;
}

}  // namespace lodra::json
