#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lodra::json {

class Value;

using Array = std::vector<Value>;

// An object that keeps its members in document order, repeated keys included.
// Record decoders see every occurrence (a repeated key is an error there); generic
// consumers such as error details use find(), which returns the last occurrence.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;

    const std::vector<Member>& members() const noexcept { return members_; }
    std::vector<Member>& members() noexcept { return members_; }
    // Defined below Value: clang needs Value complete to instantiate these.
    bool empty() const noexcept;
    std::size_t size() const noexcept;

    // Last member with this key, or nullptr.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    // Appends without checking for an existing key.
    Value& append(std::string key, Value v);
    // Replaces the last member with this key, or appends.
    Value& set(std::string key, Value v);

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Member> members_;
};

// A JSON value. Integers keep the form the text had: a number without fraction or
// exponent is Int (fits i64) or UInt (above i64 max, fits u64); everything else is Double.
// A value read from text remembers the byte offset where it starts, so that decoding
// errors can name a line and column; equality ignores it.
class Value {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };

    Value() noexcept : v_(nullptr) {}
    Value(std::nullptr_t) noexcept : v_(nullptr) {}
    Value(bool b) noexcept : v_(b) {}
    Value(std::int64_t i) noexcept : v_(i) {}
    Value(std::uint64_t u) noexcept : v_(u) {}
    Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) noexcept : v_(d) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) noexcept : v_(std::move(a)) {}
    Value(Object o) noexcept : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_number() const noexcept {
        auto k = kind();
        return k == Kind::Int || k == Kind::UInt || k == Kind::Double;
    }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Byte offset in the source text, or npos for a value built in code.
    std::size_t offset() const noexcept { return offset_; }
    void set_offset(std::size_t offset) noexcept { offset_ = offset; }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v_;
    std::size_t offset_ = npos;
};

inline bool Object::empty() const noexcept { return members_.empty(); }
inline std::size_t Object::size() const noexcept { return members_.size(); }

}  // namespace lodra::json
