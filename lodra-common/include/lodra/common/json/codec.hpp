#pragma once

// Typed reading and writing of JSON records.
//
// A type T becomes readable and writable by specialising Codec<T> with
//     static bool read(Decoder&, const Value&, T& out);   // false: the error is in the Decoder
//     static void write(Writer&, const T&);
// Records are declared as a list of fields (see record(), field(), defaulted()), enumerations
// as a table of texts (EnumCodec), internally tagged variants with tagged().
//
// Reading rules: keys are compared exactly and may come in any order; undeclared keys are
// skipped; a required key that is missing, a wrong JSON type or an integer outside its width
// fails the read. An optional field (std::optional member) is none when its key is absent or
// null; a defaulted field takes its default only when its key is absent. A key given twice is
// an error when reading text (Keys::Strict); a tree built in code or taken from a generic
// value such as error details is read with the last occurrence winning (Keys::LastWins).
// Integers are checked against their width from the exact parsed value; a number with a
// fraction or exponent is never an integer, and "-0" reads as the integer 0.

#include "lodra/common/expected.hpp"
#include "lodra/common/json/reader.hpp"
#include "lodra/common/json/value.hpp"
#include "lodra/common/json/writer.hpp"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lodra::json {

template <class T>
struct Codec;  // specialised per type; an unsupported type fails to compile

// The state of one decoding: how repeated keys are treated, and the first failure with
// the path to it.
class Decoder {
public:
    enum class Keys : std::uint8_t { Strict, LastWins };

    explicit Decoder(Keys keys = Keys::Strict) noexcept : keys_(keys) {}
    Keys keys() const noexcept { return keys_; }

    // Each records the failure at `at` and returns false.
    bool fail(const Value& at, std::string message);
    // "invalid type: string "x", expected struct Item"
    bool invalid_type(const Value& got, std::string_view expected);
    // "invalid value: integer 300, expected an unsigned 8-bit integer"
    bool invalid_value(const Value& got, std::string_view expected);
    bool missing_field(const Value& object, std::string_view key);
    bool duplicate_field(const Value& at, std::string_view key);
    bool unknown_field(const Value& at, std::string_view key, std::string_view expected);
    bool unknown_variant(const Value& at, std::string_view text, std::string_view expected);

    // Called while a failure unwinds, innermost first, to build the path.
    void in_key(std::string_view key);
    void in_index(std::size_t index);

    // The failure as a reader error; with line and column when the source text is given.
    ReadError error(std::string_view text = {}) const;

private:
    Keys keys_;
    std::string message_;
    std::size_t offset_ = Value::npos;
    struct Segment {
        std::string text;
        bool index;
    };
    std::vector<Segment> path_;  // innermost first
};

// Short description of a value for error messages: "null", "integer 5", "string \"x\"".
std::string describe(const Value& v);

// One-line list of quoted texts: "one of \"a\", \"b\"".
std::string one_of(const std::string_view* texts, std::size_t n);

// ---- scalars and containers ------------------------------------------------------------

template <>
struct Codec<bool> {
    static bool read(Decoder& d, const Value& v, bool& out) {
        if (!v.is_bool()) return d.invalid_type(v, "a boolean");
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
    static bool read(Decoder& d, const Value& v, std::string& out) {
        if (!v.is_string()) return d.invalid_type(v, "a string");
        out = v.as_string();
        return true;
    }
    static void write(Writer& w, std::string_view s) { w.string(s); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_expected() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "a signed 8-bit integer" : "an unsigned 8-bit integer";
        case 2: return s ? "a signed 16-bit integer" : "an unsigned 16-bit integer";
        case 4: return s ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
        default: return s ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
    }
}
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static bool read(Decoder& d, const Value& v, I& out) {
        constexpr std::string_view expected = detail::integer_expected<I>();
        if (v.kind() == Value::Kind::Int) {
            if (!std::in_range<I>(v.as_int())) return d.invalid_value(v, expected);
            out = static_cast<I>(v.as_int());
            return true;
        }
        if (v.kind() == Value::Kind::UInt) {
            if (!std::in_range<I>(v.as_uint())) return d.invalid_value(v, expected);
            out = static_cast<I>(v.as_uint());
            return true;
        }
        return d.invalid_type(v, expected);
    }
    static void write(Writer& w, I i) {
        if constexpr (std::is_signed_v<I>) w.integer(i);
        else w.uinteger(i);
    }
};

template <>
struct Codec<double> {
    static bool read(Decoder& d, const Value& v, double& out) {
        switch (v.kind()) {
            case Value::Kind::Int: out = static_cast<double>(v.as_int()); return true;
            case Value::Kind::UInt: out = static_cast<double>(v.as_uint()); return true;
            case Value::Kind::Double: out = v.as_double(); return true;
            default: return d.invalid_type(v, "a number");
        }
    }
    static void write(Writer& w, double x) { w.number(x); }
};

// Any JSON value, kept as it is (repeated keys included).
template <>
struct Codec<Value> {
    static bool read(Decoder&, const Value& v, Value& out) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// A JSON object with any members; null is not an object.
template <>
struct Codec<Object> {
    static bool read(Decoder& d, const Value& v, Object& out) {
        if (!v.is_object()) return d.invalid_type(v, "a JSON object");
        out = v.as_object();
        return true;
    }
    static void write(Writer& w, const Object& o) {
        w.begin_object();
        for (const auto& [k, e] : o.members()) {
            w.key(k);
            w.value(e);
        }
        w.end_object();
    }
};

// Outside a record (array elements, top level) an optional value is null or the value.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(Decoder& d, const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::read(d, v, out.emplace());
    }
    static void write(Writer& w, const std::optional<T>& x) {
        if (x) Codec<T>::write(w, *x);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Decoder& d, const Value& v, std::vector<T>& out) {
        if (!v.is_array()) return d.invalid_type(v, "a sequence");
        const Array& a = v.as_array();
        out.clear();
        out.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!Codec<T>::read(d, a[i], out.emplace_back())) {
                d.in_index(i);
                return false;
            }
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& xs) {
        w.begin_array();
        for (const T& x : xs) Codec<T>::write(w, x);
        w.end_array();
    }
};

// ---- enumerations -----------------------------------------------------------------------

template <class E>
struct EnumText {
    std::string_view text;
    E value;
};

// Base of an enumeration's codec, which supplies the table and options as static members:
//     static constexpr EnumText<E> cases[] = {{"folder", E::Folder}, ...};
//     static constexpr E catch_all = E::Unknown;   // optional: any other text reads as it
//     static constexpr bool unit_object = true;     // optional: also read {"folder": null}
// Texts are compared exactly. The catch-all has no text and cannot be written.
template <class E>
struct EnumCodec {
    static bool read(Decoder& d, const Value& v, E& out) {
        using C = Codec<E>;
        if constexpr (requires { C::unit_object; }) {
            if (C::unit_object && v.is_object() && v.as_object().size() == 1 &&
                v.as_object().members()[0].second.is_null()) {
                return from_text(d, v, v.as_object().members()[0].first, out);
            }
        }
        if (!v.is_string()) return d.invalid_type(v, expected());
        return from_text(d, v, v.as_string(), out);
    }
    static void write(Writer& w, E e) {
        for (const auto& c : Codec<E>::cases) {
            if (c.value == e) return w.string(c.text);
        }
        w.fail("cannot write a value without a text: " + expected());
        w.null();
    }
    static std::string expected() {
        constexpr std::size_t n = std::size(Codec<E>::cases);
        std::string_view texts[n];
        for (std::size_t i = 0; i < n; ++i) texts[i] = Codec<E>::cases[i].text;
        return one_of(texts, n);
    }

private:
    static bool from_text(Decoder& d, const Value& at, std::string_view text, E& out) {
        for (const auto& c : Codec<E>::cases) {
            if (c.text == text) {
                out = c.value;
                return true;
            }
        }
        if constexpr (requires { Codec<E>::catch_all; }) {
            out = Codec<E>::catch_all;
            return true;
        } else {
            return d.unknown_variant(at, text, expected());
        }
    }
};

// ---- records ----------------------------------------------------------------------------

// How a record writes an optional field that is none.
enum class WriteNone : std::uint8_t { RecordDefault, Omit, Null };

template <class C, class M>
struct RequiredField {
    std::string_view key;
    M C::*member;

    bool read(Decoder& d, const Value& v, C& out) const { return Codec<M>::read(d, v, out.*member); }
    bool absent(Decoder& d, const Value& object, C&) const { return d.missing_field(object, key); }
    bool write(Writer& w, const C& x, bool) const {
        w.key(key);
        Codec<M>::write(w, x.*member);
        return true;
    }
};

template <class C, class M>
struct OptionalField {
    std::string_view key;
    std::optional<M> C::*member;
    WriteNone none = WriteNone::RecordDefault;

    // Per-field override of the record's choice for a none value.
    OptionalField write_null() const { return {key, member, WriteNone::Null}; }
    OptionalField omit_none() const { return {key, member, WriteNone::Omit}; }

    bool read(Decoder& d, const Value& v, C& out) const {
        return Codec<std::optional<M>>::read(d, v, out.*member);
    }
    bool absent(Decoder&, const Value&, C& out) const {
        (out.*member).reset();
        return true;
    }
    bool write(Writer& w, const C& x, bool record_nulls) const {
        const auto& v = x.*member;
        if (v) {
            w.key(key);
            Codec<M>::write(w, *v);
        } else if (none == WriteNone::Null || (none == WriteNone::RecordDefault && record_nulls)) {
            w.key(key);
            w.null();
        }
        return true;
    }
};

template <class C, class M>
struct DefaultedField {
    std::string_view key;
    M C::*member;
    M def;
    bool null_is_default = false;
    bool (*equal)(const M&, const M&) = nullptr;  // set when the default is left out

    // Reads null like an absent key.
    DefaultedField null_as_default() const {
        DefaultedField f = *this;
        f.null_is_default = true;
        return f;
    }
    // Leaves the key out when writing the default value.
    DefaultedField omit_when_default() const {
        DefaultedField f = *this;
        f.equal = [](const M& a, const M& b) { return a == b; };
        return f;
    }

    bool read(Decoder& d, const Value& v, C& out) const {
        if (null_is_default && v.is_null()) {
            out.*member = def;
            return true;
        }
        return Codec<M>::read(d, v, out.*member);
    }
    bool absent(Decoder&, const Value&, C& out) const {
        out.*member = def;
        return true;
    }
    bool write(Writer& w, const C& x, bool) const {
        if (equal && equal(x.*member, def)) return true;
        w.key(key);
        Codec<M>::write(w, x.*member);
        return true;
    }
};

// A required field, or an optional one when the member is a std::optional.
template <class C, class M>
auto field(std::string_view key, M C::*member) {
    return RequiredField<C, M>{key, member};
}
template <class C, class M>
auto field(std::string_view key, std::optional<M> C::*member) {
    return OptionalField<C, M>{key, member};
}
// A field that takes `def` when its key is absent; null is an error unless null_as_default().
template <class C, class M>
auto defaulted(std::string_view key, M C::*member, M def = M{}) {
    return DefaultedField<C, M>{key, member, std::move(def)};
}

// A record: the expected-value text used in messages ("struct Item") and its fields in
// declaration order, which is the key order when writing and the element order of the
// array form.
template <class C, class... F>
class Record {
public:
    static constexpr std::size_t size = sizeof...(F);

    Record(std::string_view expecting, std::tuple<F...> fields)
        : expecting_(expecting), fields_(std::move(fields)) {}

    // Also read from a JSON array holding exactly one element per field, in order.
    Record with_array_form() const { return with(&Record::array_form_); }
    // An undeclared key is an error instead of being skipped.
    Record deny_unknown_keys() const { return with(&Record::deny_unknown_); }
    // Optional fields that are none are written as null (the default is to leave them out).
    Record write_nulls() const { return with(&Record::write_nulls_); }

    std::string_view expecting() const noexcept { return expecting_; }

    bool read(Decoder& d, const Value& v, C& out) const { return read_except(d, v, out, {}); }

    // Reads the record from an object that may also hold `skip_key` (a variant's tag).
    bool read_except(Decoder& d, const Value& v, C& out, std::string_view skip_key) const {
        if (array_form_ && v.is_array()) return read_array(d, v, out);
        if (!v.is_object()) return d.invalid_type(v, expecting_);
        const auto& members = v.as_object().members();
        // With LastWins the members are taken from the back, so the last of a repeated key
        // is read and the earlier ones are passed over.
        const bool last_wins = d.keys() == Decoder::Keys::LastWins;
        std::bitset<size + 1> seen;
        std::vector<const Object::Member*> unknown;
        for (std::size_t n = 0; n < members.size(); ++n) {
            const std::size_t m = last_wins ? members.size() - 1 - n : n;
            // Plain references: clang 14 cannot capture structured bindings in the lambda below.
            const std::string& key = members[m].first;
            const Value& value = members[m].second;
            bool ok = true;
            bool known = false;
            std::size_t i = 0;
            auto try_field = [&](const auto& f) {
                if (!known && f.key == key) {
                    known = true;
                    if (seen[i]) {
                        if (!last_wins) ok = d.duplicate_field(value, key);
                        return;
                    }
                    seen[i] = true;
                    if (!f.read(d, value, out)) {
                        d.in_key(key);
                        ok = false;
                    }
                }
                ++i;
            };
            std::apply([&](const auto&... f) { (try_field(f), ...); }, fields_);
            if (!ok) return false;
            if (!known) {
                if (deny_unknown_ && key != skip_key) return d.unknown_field(value, key, expected_keys());
                if (!last_wins) unknown.push_back(&members[m]);
            }
        }
        // Undeclared keys are skipped, but given twice they still make the object invalid.
        if (unknown.size() > 1) {
            std::stable_sort(unknown.begin(), unknown.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            for (std::size_t k = 1; k < unknown.size(); ++k) {
                if (unknown[k]->first == unknown[k - 1]->first) {
                    return d.duplicate_field(unknown[k]->second, unknown[k]->first);
                }
            }
        }
        bool ok = true;
        std::size_t i = 0;
        auto fill = [&](const auto& f) {
            if (ok && !seen[i]) ok = f.absent(d, v, out);
            ++i;
        };
        std::apply([&](const auto&... f) { (fill(f), ...); }, fields_);
        return ok;
    }

    void write(Writer& w, const C& x) const {
        w.begin_object();
        write_members(w, x);
        w.end_object();
    }

    void write_members(Writer& w, const C& x) const {
        std::apply([&](const auto&... f) { (f.write(w, x, write_nulls_), ...); }, fields_);
    }

private:
    Record with(bool Record::*option) const {
        Record r = *this;
        r.*option = true;
        return r;
    }

    bool read_array(Decoder& d, const Value& v, C& out) const {
        const Array& a = v.as_array();
        if (a.size() != size) {
            return d.fail(v, "invalid length " + std::to_string(a.size()) + ", expected " +
                                 std::string(expecting_) + " with " + std::to_string(size) +
                                 " elements");
        }
        bool ok = true;
        std::size_t i = 0;
        auto read_one = [&](const auto& f) {
            if (ok && !f.read(d, a[i], out)) {
                d.in_index(i);
                ok = false;
            }
            ++i;
        };
        std::apply([&](const auto&... f) { (read_one(f), ...); }, fields_);
        return ok;
    }

    std::string expected_keys() const {
        std::string_view keys[size + 1];
        std::size_t i = 0;
        std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, fields_);
        return one_of(keys, size);
    }

    std::string_view expecting_;
    std::tuple<F...> fields_;
    bool array_form_ = false;
    bool deny_unknown_ = false;
    bool write_nulls_ = false;
};

template <class C, class... F>
Record<C, F...> record(std::string_view expecting, F... fields) {
    return Record<C, F...>(expecting, std::tuple<F...>(std::move(fields)...));
}

// Serves a type from a record or tagged schema defined in the same source file:
//     const auto kThing = record<Thing>("struct Thing", field("a", &Thing::a));
//     template <> struct Codec<Thing> : SchemaCodec<Thing, kThing> {};
// Types used from other files declare Codec<T>'s two functions in their header instead and
// define them over the schema in their source file.
template <class T, const auto& Schema>
struct SchemaCodec {
    static bool read(Decoder& d, const Value& v, T& out) { return Schema.read(d, v, out); }
    static void write(Writer& w, const T& x) { Schema.write(w, x); }
};

// ---- internally tagged variants ---------------------------------------------------------

template <class Alt, class R>
struct TaggedCase {
    std::string_view tag;
    R rec;
};

// One variant of a tagged object: its tag text and its record.
template <class Alt, class... F>
TaggedCase<Alt, Record<Alt, F...>> tagged_case(std::string_view tag, Record<Alt, F...> rec) {
    return {tag, std::move(rec)};
}

// The catch-all variant, read for any tag text that names no variant.
template <class Alt>
struct CatchAll {};

namespace detail {
template <class Case>
struct IsCatchAll : std::false_type {};
template <class Alt>
struct IsCatchAll<CatchAll<Alt>> : std::true_type {};

template <class Case>
struct AltOf;
template <class Alt, class R>
struct AltOf<TaggedCase<Alt, R>> {
    using type = Alt;
};
template <class Alt>
struct AltOf<CatchAll<Alt>> {
    using type = Alt;
};
}  // namespace detail

// A std::variant read from an object whose tag member (for example "type") may stand
// anywhere among the variant's own members. Written with the tag first.
template <class V, class... Cases>
class Tagged {
public:
    Tagged(std::string_view tag_key, std::string_view expecting, std::tuple<Cases...> cases)
        : tag_key_(tag_key), expecting_(expecting), cases_(std::move(cases)) {}

    bool read(Decoder& d, const Value& v, V& out) const {
        if (!v.is_object()) return d.invalid_type(v, expecting_);
        const Value* tag = nullptr;
        for (const auto& [key, value] : v.as_object().members()) {
            if (key != tag_key_) continue;
            if (tag && d.keys() == Decoder::Keys::Strict) return d.duplicate_field(value, key);
            tag = &value;
        }
        if (!tag) return d.missing_field(v, tag_key_);
        if (!tag->is_string()) {
            d.invalid_type(*tag, "a variant tag string");
            d.in_key(tag_key_);
            return false;
        }
        const std::string& text = tag->as_string();
        bool matched = false;
        bool ok = true;
        auto try_case = [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (!is_catch_all<Case>) {
                if (!matched && c.tag == text) {
                    matched = true;
                    using Alt = Alt_of<Case>;
                    ok = c.rec.read_except(d, v, out.template emplace<Alt>(), tag_key_);
                }
            }
        };
        std::apply([&](const auto&... c) { (try_case(c), ...); }, cases_);
        if (matched) return ok;
        auto fallback = [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (is_catch_all<Case>) {
                if (!matched) {
                    matched = true;
                    out.template emplace<Alt_of<Case>>();
                }
            }
        };
        std::apply([&](const auto&... c) { (fallback(c), ...); }, cases_);
        if (matched) return true;
        d.unknown_variant(*tag, text, expected_tags());
        d.in_key(tag_key_);
        return false;
    }

    void write(Writer& w, const V& x) const {
        bool written = false;
        auto try_case = [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (!is_catch_all<Case>) {
                using Alt = Alt_of<Case>;
                if (!written && std::holds_alternative<Alt>(x)) {
                    written = true;
                    w.begin_object();
                    w.key(tag_key_);
                    w.string(c.tag);
                    c.rec.write_members(w, std::get<Alt>(x));
                    w.end_object();
                }
            }
        };
        std::apply([&](const auto&... c) { (try_case(c), ...); }, cases_);
        if (!written) {
            w.fail("cannot write the catch-all variant of " + std::string(expecting_));
            w.null();
        }
    }

private:
    template <class Case>
    static constexpr bool is_catch_all = detail::IsCatchAll<Case>::value;
    template <class Case>
    using Alt_of = typename detail::AltOf<Case>::type;

    std::string expected_tags() const {
        std::string_view tags[sizeof...(Cases) + 1];
        std::size_t n = 0;
        auto add = [&](const auto& c) {
            if constexpr (!is_catch_all<std::decay_t<decltype(c)>>) tags[n++] = c.tag;
        };
        std::apply([&](const auto&... c) { (add(c), ...); }, cases_);
        return one_of(tags, n);
    }

    std::string_view tag_key_;
    std::string_view expecting_;
    std::tuple<Cases...> cases_;
};

template <class V, class... Cases>
Tagged<V, Cases...> tagged(std::string_view tag_key, std::string_view expecting, Cases... cases) {
    return Tagged<V, Cases...>(tag_key, expecting, std::tuple<Cases...>(std::move(cases)...));
}

// ---- entry points -----------------------------------------------------------------------

// Reads a T from JSON text: repeated keys in records are errors, errors carry line and column.
template <class T>
Expected<T, ReadError> decode(std::string_view text, const ReadLimits& limits = {}) {
    auto tree = parse(text, limits);
    if (!tree) return unexpected(std::move(tree).error());
    Decoder d(Decoder::Keys::Strict);
    T out{};
    if (!Codec<T>::read(d, *tree, out)) return unexpected(d.error(text));
    return out;
}

// Reads a T from a tree built from text, keeping the text for positions in errors.
template <class T>
Expected<T, ReadError> decode(const Value& tree, std::string_view text) {
    Decoder d(Decoder::Keys::Strict);
    T out{};
    if (!Codec<T>::read(d, tree, out)) return unexpected(d.error(text));
    return out;
}

// Reads a T from a generic value tree (such as error details): the last of repeated keys
// wins, and errors carry no position.
template <class T>
Expected<T, ReadError> decode_value(const Value& v) {
    Decoder d(Decoder::Keys::LastWins);
    T out{};
    if (!Codec<T>::read(d, v, out)) return unexpected(d.error());
    return out;
}

// Writes `x` as compact JSON into `out`, replacing its contents (its capacity is reused).
template <class T>
Expected<void, WriteError> encode_into(const T& x, std::string& out) {
    out.clear();
    Writer w(out);
    Codec<T>::write(w, x);
    if (!w.ok()) return unexpected(WriteError{w.error()});
    return {};
}

template <class T>
Expected<std::string, WriteError> encode(const T& x) {
    std::string out;
    auto r = encode_into(x, out);
    if (!r) return unexpected(std::move(r).error());
    return out;
}

}  // namespace lodra::json
