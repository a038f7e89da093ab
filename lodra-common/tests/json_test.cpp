/*
 * Tests the JSON layer end to end. The reader builds ordered Value trees with exact integers and
 * source offsets, and the writer produces compact text. The schema codecs decode and encode typed
 * records, enums and tagged variants. The typed tests declare small structs, build schemas for
 * them, and hook each schema into decode and encode by specializing Codec. Refusals are checked by
 * their full text: the field path, the expected-type wording, and the line and column.
 */
#include "lodra/common/json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace lodra::json {
namespace {

// ---- reader -------------------------------------------------------------------------------

TEST(JsonReader, KeepsOrderRepeatedKeysAndExactIntegers) {
    // Objects keep every member in source order, repeated keys included. Integers beyond the int64
    // range are held as unsigned values instead of being rounded through double.
    auto v = parse(R"({"b":1,"a":[true,null,"x"],"b":18446744073709551615,"c":-9223372036854775808,"d":0.1})");
    ASSERT_TRUE(v) << v.error().to_string();
    const auto& m = v->as_object().members();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].first, "b");
    EXPECT_EQ(m[1].first, "a");
    EXPECT_EQ(m[2].first, "b");
    EXPECT_EQ(m[0].second.as_int(), 1);
    EXPECT_EQ(m[2].second.as_uint(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(m[3].second.as_int(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(m[4].second.as_double(), 0.1);
    // The generic lookup takes the last occurrence.
    EXPECT_EQ(v->as_object().find("b")->as_uint(), std::numeric_limits<std::uint64_t>::max());
}

// An integer token becomes Int if it fits int64, UInt if it fits only uint64, and Double beyond
// that. Any fraction or exponent makes a Double even for a whole value, as with 1.0 and 1e2.
TEST(JsonReader, NumberForms) {
    struct Case {
        std::string text;
        Value::Kind kind;
    } cases[] = {
        {"0", Value::Kind::Int},
        {"-0", Value::Kind::Int},  // an integer token: reads as 0
        {"9223372036854775807", Value::Kind::Int},
        {"9223372036854775808", Value::Kind::UInt},
        {"18446744073709551616", Value::Kind::Double},  // beyond u64: only a double
        {"-9223372036854775809", Value::Kind::Double},
        {"1.0", Value::Kind::Double},
        {"1e2", Value::Kind::Double},
        {"-0.0", Value::Kind::Double},
        {"1e-400", Value::Kind::Double},
        {"0." + std::string(400, '0') + "1", Value::Kind::Double},  // underflows to 0
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    // An integer "-0" reads as plain 0, and a tiny exponent underflows to 0.0 instead of failing.
    // A value just below the smallest normal double must come back exact.
    EXPECT_EQ(parse("-0")->as_int(), 0);
    EXPECT_EQ(parse("-1e-400")->as_double(), 0.0);
    EXPECT_EQ(parse("2.2250738585072011e-308")->as_double(), 2.2250738585072011e-308);
}

TEST(JsonReader, RefusesBadDocumentsWithPosition) {
    struct Case {
        std::string text;
        std::string message;
        std::size_t line, column;
    } cases[] = {
        {"", "incomplete JSON", 1, 1},
        {"[1,2", "incomplete JSON", 1, 5},
        {"{\"a\":1,}", "syntax error", 1, 8},
        {"{\n  \"é\": tru}", "syntax error", 2, 8},
        {"1 2", "trailing characters after the document", 1, 3},
        {"\"\xff\"", "syntax error", 1, 2},
        {"1e400", "number out of range: 1e400", 1, 1},
        {std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 levels", 1, 129},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), (ReadError{c.message, c.line, c.column})) << c.text;
    }
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
    // max_bytes caps the document size: here 7 bytes against a limit of 4 fails, and the message
    // states both numbers.
    auto big = parse("[1,2,3]", ReadLimits{.max_bytes = 4});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "document of 7 bytes exceeds the limit of 4 bytes");
}

TEST(JsonReader, OffsetsPointAtValues) {
    std::string text = "{\"k\\\"ey\" :\t\"v\\u00e9\" , \"n\":[ -12.5e1, {} ],\"z\":null}";
    auto v = parse(text);
    ASSERT_TRUE(v);
    const auto& m = v->as_object().members();
    EXPECT_EQ(m[0].first, "k\"ey");
    EXPECT_EQ(m[0].second.as_string(), "v\xc3\xa9");
    EXPECT_EQ(text.substr(m[0].second.offset(), 3), "\"v\\");
    const auto& arr = m[1].second;
    EXPECT_EQ(text[arr.offset()], '[');
    EXPECT_EQ(text.substr(arr.as_array()[0].offset(), 4), "-12.");
    EXPECT_EQ(text[arr.as_array()[1].offset()], '{');
    EXPECT_EQ(text.substr(m[2].second.offset(), 4), "null");
}

// ---- writer -------------------------------------------------------------------------------

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
    // The NUL is appended on its own because a string literal would end at it.
    std::string text = std::string("q\" b\\ /\b\f\n\r\t") + '\0' + "\x01\x1f\x7f" + "é€😀";
    auto out = encode(Value(text));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::string("\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f") + "é€😀\"");
    auto back = decode<std::string>(*out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
}

TEST(JsonWriter, RefusesInvalidUtf8AndNonFiniteNumbers) {
    // Each string holds bytes that are not valid UTF-8, and the writer refuses them instead of
    // passing them through.
    for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        auto out = encode(Value(bad));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, "cannot write text that is not valid UTF-8");
    }
    // NaN and infinity have no JSON form, so encoding them fails.
    EXPECT_FALSE(encode(Value(std::nan(""))));
    EXPECT_FALSE(encode(Value(HUGE_VAL)));
}

// Parsing then encoding reproduces the text byte for byte. It keeps member order and the repeated
// "b", writes 5.0 as a float and keeps the 1e+300 exponent form.
TEST(JsonWriter, CompactTreeRoundTrip) {
    std::string text = R"({"b":[1,-2,18446744073709551615,0.1,1e+300,5.0,true,false,null],"a":{},"b":"x","c":[]})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    std::string out = "reused buffer";
    // The prior "reused buffer" content is replaced rather than appended to.
    ASSERT_TRUE(encode_into(*v, out));
    EXPECT_EQ(out, text);
    EXPECT_EQ(*parse(out), *v);
}

// ---- typed decoding -----------------------------------------------------------------------

enum class Color { Red, Green };
enum class Shade { Light, Dark, Unknown };

}  // namespace

// unit_object also accepts a case given as a one-key object with a null value, so {"Red":null}
// reads as Color::Red, while {"Red":1} is still refused.
template <>
struct Codec<Color> : EnumCodec<Color> {
    static constexpr EnumText<Color> cases[] = {{"Red", Color::Red}, {"Green", Color::Green}};
    static constexpr bool unit_object = true;
};
// Text that matches no case reads as catch_all instead of failing. Matching is case-sensitive, so
// "Dark" becomes Unknown, and a non-string is still refused. Unknown has no text, so writing it
// fails.
template <>
struct Codec<Shade> : EnumCodec<Shade> {
    static constexpr EnumText<Shade> cases[] = {{"light", Shade::Light}, {"dark", Shade::Dark}};
    static constexpr Shade catch_all = Shade::Unknown;
};

namespace {

// Through its array form, an Inner can also be given as a two-element array [n, note] in field
// order; any other length is refused.
struct Inner {
    std::uint8_t n = 0;
    std::optional<std::string> note;
};

struct Rec {
    std::uint32_t id = 0;
    std::optional<std::int64_t> delta;
    std::string name;
    Color color = Color::Red;
    Shade shade = Shade::Light;
    bool flag = false;
    std::vector<Inner> inner;
    std::vector<std::string> tags;
};

const auto kInner = record<Inner>("struct Inner", field("n", &Inner::n), field("note", &Inner::note))
                        .with_array_form();
// field entries are required unless their type is optional, so a missing id fails while a missing
// delta stays empty. defaulted entries take their default when the key is absent. tags defaults to
// {"none"} and is left out of the output while it still equals that default.
const auto kRec = record<Rec>("struct Rec", field("id", &Rec::id), field("delta", &Rec::delta),
                              field("name", &Rec::name), field("color", &Rec::color),
                              field("shade", &Rec::shade), defaulted("flag", &Rec::flag),
                              defaulted("inner", &Rec::inner),
                              defaulted("tags", &Rec::tags, {"none"}).omit_when_default());

}  // namespace

template <>
struct Codec<Inner> : SchemaCodec<Inner, kInner> {};
template <>
struct Codec<Rec> : SchemaCodec<Rec, kRec> {};

namespace {

// The unknown "extra" key is skipped whole, nested content included. Keys may come in any order,
// and the inner list mixes the object form with the array form.
TEST(JsonDecode, RecordFieldsInAnyOrderWithDefaults) {
    auto r = decode<Rec>(R"({"extra":{"x":[1,{"y":2}]},"color":"Green","name":"n","id":4294967295,
                            "shade":"dark","inner":[{"note":null,"n":255},[7,"seven"]]})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->id, 4294967295u);
    EXPECT_FALSE(r->delta);
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->color, Color::Green);
    EXPECT_EQ(r->shade, Shade::Dark);
    EXPECT_FALSE(r->flag);
    ASSERT_EQ(r->inner.size(), 2u);
    EXPECT_EQ(r->inner[0].n, 255);
    EXPECT_FALSE(r->inner[0].note);
    EXPECT_EQ(r->inner[1].n, 7);
    EXPECT_EQ(r->inner[1].note, "seven");
    EXPECT_EQ(r->tags, std::vector<std::string>{"none"});

    auto catch_all = decode<Rec>(R"({"id":1,"delta":-5,"name":"","color":{"Red":null},"shade":"Dark"})");
    ASSERT_TRUE(catch_all) << catch_all.error().to_string();
    EXPECT_EQ(catch_all->delta, -5);
    EXPECT_EQ(catch_all->color, Color::Red);
    EXPECT_EQ(catch_all->shade, Shade::Unknown);
}

// Each refusal names the field path, with array indices such as inner[1].n, and the column of the
// offending value; column 7 is the value of "id". A missing field points at the opening brace. A
// repeated key fails at its second value, even a key the schema does not know. A bad range reads
// "invalid value", a wrong kind reads "invalid type", and 1e2 shows as 100.0.
TEST(JsonDecode, RefusesWithPathExpectedTextAndPosition) {
    const std::string base = R"("name":"n","color":"Red","shade":"light")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{" + base + "}", "missing field \"id\" at line 1 column 1"},
        {R"({"id":1,)" + base + R"(,"id":2})", "duplicate field \"id\" at line 1 column 55"},
        {R"({"id":1,"x":1,"x":{},)" + base + "}", "duplicate field \"x\" at line 1 column 19"},
        {R"({"id":"1",)" + base + "}",
         "id: invalid type: string \"1\", expected an unsigned 32-bit integer at line 1 column 7"},
        {R"({"id":4294967296,)" + base + "}",
         "id: invalid value: integer 4294967296, expected an unsigned 32-bit integer at line 1 column 7"},
        {R"({"id":-1,)" + base + "}",
         "id: invalid value: integer -1, expected an unsigned 32-bit integer at line 1 column 7"},
        {R"({"id":1.0,)" + base + "}",
         "id: invalid type: floating point 1.0, expected an unsigned 32-bit integer at line 1 column 7"},
        {R"({"id":1e2,)" + base + "}",
         "id: invalid type: floating point 100.0, expected an unsigned 32-bit integer at line 1 column 7"},
        {R"({"id":1,"delta":9223372036854775808,)" + base + "}",
         "delta: invalid value: integer 9223372036854775808, expected a signed 64-bit integer at line 1 column 17"},
        {R"({"id":1,"name":"n","color":"red","shade":"light"})",
         "color: unknown variant \"red\", expected one of \"Red\", \"Green\" at line 1 column 28"},
        {R"({"id":1,"name":"n","color":{"Red":1},"shade":"light"})",
         "color: invalid type: a map, expected one of \"Red\", \"Green\" at line 1 column 28"},
        {R"({"id":1,"name":"n","color":"Red","shade":5})",
         "shade: invalid type: integer 5, expected one of \"light\", \"dark\" at line 1 column 42"},
        {R"({"id":1,"flag":null,)" + base + "}",
         "flag: invalid type: null, expected a boolean at line 1 column 16"},
        {R"({"id":1,"inner":[{"n":1},{"n":256}],)" + base + "}",
         "inner[1].n: invalid value: integer 256, expected an unsigned 8-bit integer at line 1 column 31"},
        {R"({"id":1,"inner":[[1]],)" + base + "}",
         "inner[0]: invalid length 1, expected struct Inner with 2 elements at line 1 column 18"},
        {R"({"id":1,"inner":[[null,null]],)" + base + "}",
         "inner[0][0]: invalid type: null, expected an unsigned 8-bit integer at line 1 column 19"},
        {"[1]", "invalid type: a sequence, expected struct Rec at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = decode<Rec>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

// Each width accepts exactly its own range. "-0" is an integer token, so it fits uint64_t as 0,
// while "-0.0" is a Double and is refused.
TEST(JsonDecode, IntegerWidths) {
    auto ok = [](const char* text, auto want) {
        auto r = decode<decltype(want)>(text);
        return r && *r == want;
    };
    EXPECT_TRUE(ok("255", std::uint8_t{255}));
    EXPECT_FALSE(decode<std::uint8_t>("256"));
    EXPECT_TRUE(ok("65535", std::uint16_t{65535}));
    EXPECT_FALSE(decode<std::uint16_t>("65536"));
    EXPECT_TRUE(ok("-2147483648", std::int32_t{INT32_MIN}));
    EXPECT_FALSE(decode<std::int32_t>("2147483648"));
    EXPECT_TRUE(ok("18446744073709551615", std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(decode<std::uint64_t>("18446744073709551616"));
    EXPECT_FALSE(decode<std::uint64_t>("-1"));
    EXPECT_TRUE(ok("-0", std::uint64_t{0}));
    EXPECT_FALSE(decode<std::uint64_t>("-0.0"));
    EXPECT_TRUE(ok("-9223372036854775808", std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(decode<std::int64_t>("9223372036854775808"));
}

// A parsed tree still holds both copies of each repeated key. decode_value reads it leniently and
// takes the last copy, so id is 3 and name is "b".
TEST(JsonDecode, ValueTreesTakeLastRepeatedKeyWithoutPosition) {
    auto tree = parse(R"({"id":2,"x":1,"id":3,"x":[],"name":"a","name":"b","color":"Red","shade":"light"})");
    ASSERT_TRUE(tree);
    auto lenient = decode_value<Rec>(*tree);
    ASSERT_TRUE(lenient) << lenient.error().to_string();
    EXPECT_EQ(lenient->id, 3u);
    EXPECT_EQ(lenient->name, "b");
    // Passing the tree to decode together with a source text keeps the duplicate check; the text
    // is empty here, so only the message is compared.
    auto strict = decode<Rec>(*tree, "");
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "duplicate field \"id\"");

    // Errors from a tree alone carry the path but no position, so line and column are both 0.
    auto bad = decode_value<Rec>(*parse(R"({"id":3,"name":"a","color":"Red","shade":"light","inner":[{}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (ReadError{"inner[0]: missing field \"n\"", 0, 0}));
}

// Keys come out in schema declaration order. An empty optional is left out, and tags is written
// only once it differs from its default {"none"}.
TEST(JsonEncode, RecordKeysInDeclarationOrderAndNonePolicy) {
    Rec r;
    r.id = 7;
    r.name = "x";
    r.inner = {Inner{1, std::nullopt}};
    r.tags = {"none"};
    EXPECT_EQ(*encode(r),
              R"({"id":7,"name":"x","color":"Red","shade":"light","flag":false,"inner":[{"n":1}]})");
    r.tags = {"a"};
    r.delta = -1;
    EXPECT_EQ(*encode(r),
              R"({"id":7,"delta":-1,"name":"x","color":"Red","shade":"light","flag":false,"inner":[{"n":1}],"tags":["a"]})");
    auto back = decode<Rec>(*encode(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tags, r.tags);
    EXPECT_EQ(back->delta, r.delta);

    // The catch-all has no text, so a value holding it cannot be written.
    r.shade = Shade::Unknown;
    EXPECT_FALSE(encode(r));
}

// ---- strict records, null policy and tagged variants -------------------------------------

struct Uploader {
    std::string email;
    std::string name;
};
struct Commit {
    std::uint64_t size = 0;
    std::optional<std::string> base;
    std::optional<std::string> note;
};
struct Ping {};
struct Changed {
    std::string space;
    std::uint64_t seq = 0;
};
// Other receives any tag that matches no case, and it cannot be encoded.
struct Other {};
using Message = std::variant<Ping, Changed, Other>;

// Unlike Rec, an unknown key here makes the decode fail.
const auto kUploader = record<Uploader>("struct Uploader", field("email", &Uploader::email),
                                        field("name", &Uploader::name))
                           .deny_unknown_keys();
// An empty optional is left out by default; write_null makes base appear as null instead, while
// note stays out.
const auto kCommit = record<Commit>("struct Commit", field("size", &Commit::size),
                                    field("base", &Commit::base).write_null(), field("note", &Commit::note));
// write_nulls turns on null output for every optional field, and omit_none takes note back out.
// For an empty Commit this gives the same text as kCommit.
const auto kCommitNulls = record<Commit>("struct Commit", field("size", &Commit::size),
                                         field("base", &Commit::base),
                                         field("note", &Commit::note).omit_none())
                              .write_nulls();
// The case is chosen by the string under "type", which may appear anywhere in the object.
// CatchAll<Other> receives any unmatched tag, including one that differs only in case.
const auto kMessage = tagged<Message>(
    "type", "internally tagged enum Message", tagged_case("ping", record<Ping>("struct Ping")),
    tagged_case("changed", record<Changed>("struct Changed", field("space", &Changed::space),
                                           field("seq", &Changed::seq))),
    CatchAll<Other>{});

}  // namespace

template <>
struct Codec<Uploader> : SchemaCodec<Uploader, kUploader> {};
// encode and encode_into use kCommit; kCommitNulls is written only by calling it directly.
template <>
struct Codec<Commit> : SchemaCodec<Commit, kCommit> {};
template <>
struct Codec<Message> : SchemaCodec<Message, kMessage> {};

namespace {

// The error lists the allowed keys and points at the value of the unknown key, column 29.
TEST(JsonDecode, DenyUnknownKeys) {
    EXPECT_TRUE(decode<Uploader>(R"({"name":"n","email":"e"})"));
    auto r = decode<Uploader>(R"({"name":"n","email":"e","x":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "unknown field \"x\", expected one of \"email\", \"name\" at line 1 column 29");
}

TEST(JsonEncode, NoneWrittenAsNullOrLeftOut) {
    std::string out;
    // Each call overwrites out, so the second result holds only the second Commit.
    ASSERT_TRUE(encode_into(Commit{5, std::nullopt, std::nullopt}, out));
    EXPECT_EQ(out, R"({"size":5,"base":null})");
    ASSERT_TRUE(encode_into(Commit{5, "b", "n"}, out));
    EXPECT_EQ(out, R"({"size":5,"base":"b","note":"n"})");

    // The Writer writes into out, which is cleared first so the result holds only this object.
    Writer w(out);
    out.clear();
    kCommitNulls.write(w, Commit{5, std::nullopt, std::nullopt});
    EXPECT_EQ(out, R"({"size":5,"base":null})");
}

// Extra keys inside a known case are ignored, a tag naming no case selects Other, and the tag's
// value must be a string.
TEST(JsonDecode, TaggedVariantWithTagAnywhere) {
    struct Case {
        const char* text;
        std::size_t index;
    } cases[] = {
        {R"({"type":"ping"})", 0},
        {R"({"seq":18446744073709551615,"extra":[1],"space":"s","type":"changed"})", 1},
        {R"({"type":"later","whatever":{}})", 2},
        {R"({"type":"Ping"})", 2},
    };
    for (const auto& c : cases) {
        auto m = decode<Message>(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
        EXPECT_EQ(m->index(), c.index) << c.text;
    }
    EXPECT_EQ(std::get<Changed>(*decode<Message>(cases[1].text)).seq,
              std::numeric_limits<std::uint64_t>::max());

    // A missing case field such as seq is reported at the opening brace, and a repeated tag fails
    // at its second value, column 23.
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {R"({"space":"s"})", "missing field \"type\" at line 1 column 1"},
        {R"({"type":5})", "type: invalid type: integer 5, expected a variant tag string at line 1 column 9"},
        {R"({"type":"changed","space":"s"})", "missing field \"seq\" at line 1 column 1"},
        {R"({"type":"ping","type":"ping"})", "duplicate field \"type\" at line 1 column 23"},
        {R"([])", "invalid type: a sequence, expected internally tagged enum Message at line 1 column 1"},
    };
    for (const auto& b : bad) {
        auto m = decode<Message>(b.text);
        ASSERT_FALSE(m) << b.text;
        EXPECT_EQ(m.error().to_string(), b.error) << b.text;
    }
}

// The tag is written first, then the case's fields in declaration order. Other has no tag to
// write, so encoding it fails.
TEST(JsonEncode, TaggedVariantWritesTagFirst) {
    EXPECT_EQ(*encode(Message{Changed{"s", 3}}), R"({"type":"changed","space":"s","seq":3})");
    EXPECT_EQ(*encode(Message{Ping{}}), R"({"type":"ping"})");
    EXPECT_FALSE(encode(Message{Other{}}));
}

}  // namespace
}  // namespace lodra::json
