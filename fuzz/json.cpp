/*
 * Drives libFuzzer with one input that is parsed once into a tree and then handed to many record
 * decoders. check_tree covers the parser and the writer. check_record<T> runs for each server
 * record type and for the local Probe record. check_chunk_params covers the chunking limits
 * derived from ServerInfo. The local types get their schemas and Codec specialisations below, and
 * those specialisations must come after the kLeaf to kProbe schema objects they name.
 */
#include "check.hpp"

#include "lodra/common/browser_types.hpp"
#include "lodra/common/errors.hpp"
#include "lodra/common/json/codec.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/types.hpp"
#include "lodra/common/velliora_types.hpp"
#include "lodra/core/types.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reads one input as a JSON tree and as every record type, and checks what holds for all
// inputs: a tree's offsets point at its tokens in document order, a tree and every decoded
// record survive writing and reading back, a strict read that succeeds agrees with the
// last-key-wins read of the same tree, and every failure on parsed text has a position.

namespace lodra::fuzz {

// Record forms the server records use, declared here so that every decoder feature is
// reached even before a server record uses it.
enum class Closed { A, B };
// Unknown is the value the codec assigns through catch_all to any text it does not list.
enum class Open { X, Y, Unknown };

struct Leaf {
    std::uint8_t n = 0;
    std::optional<std::string> note;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Circle {
    double r = 0;
    friend bool operator==(const Circle&, const Circle&) = default;
};
struct Square {
    std::int16_t side = 0;
    std::optional<Open> open;
    friend bool operator==(const Square&, const Square&) = default;
};
struct Marker {
    friend bool operator==(const Marker&, const Marker&) = default;
};
// Target of Shape's CatchAll: a tag that names no case reads as Later, which holds no data.
struct Later {
    friend bool operator==(const Later&, const Later&) = default;
};
using Shape = std::variant<Circle, Square, Marker, Later>;

// Its schema uses deny_unknown_keys and write_nulls, so this is the only record here that turns
// down extra keys.
struct Sealed {
    std::int8_t a = 0;
    std::optional<std::int32_t> b;
    friend bool operator==(const Sealed&, const Sealed&) = default;
};

// Has one member for each codec feature: plain and defaulted fields, a custom default (small 7,
// tags {"none"}), nested records and variants, free-form json Object and Value, and the hash, time
// and id value types.
struct Probe {
    std::uint32_t id = 0;
    std::optional<std::int64_t> delta;
    std::string name;
    Closed closed = Closed::A;
    Open open = Open::X;
    bool flag = false;
    std::vector<Leaf> leaves;
    std::vector<std::string> tags;
    std::uint64_t big = 0;
    std::uint16_t small = 7;
    double ratio = 0;
    std::optional<Shape> shape;
    std::vector<Shape> shapes;
    std::optional<Sealed> sealed;
    json::Object extra;
    json::Value any;
    std::optional<ChunkHash> hash;
    std::optional<Timestamp> at;
    std::optional<Uuid> uuid;
    friend bool operator==(const Probe&, const Probe&) = default;
};

}  // namespace lodra::fuzz

// Unlike Open below, Closed sets no catch_all.
template <>
struct lodra::json::Codec<lodra::fuzz::Closed> : EnumCodec<fuzz::Closed> {
    static constexpr EnumText<fuzz::Closed> cases[] = {{"A", fuzz::Closed::A}, {"B", fuzz::Closed::B}};
    static constexpr bool unit_object = true;
};
// Case names are lower-case "x" and "y"; any other text decodes to Open::Unknown.
template <>
struct lodra::json::Codec<lodra::fuzz::Open> : EnumCodec<fuzz::Open> {
    static constexpr EnumText<fuzz::Open> cases[] = {{"x", fuzz::Open::X}, {"y", fuzz::Open::Y}};
    static constexpr fuzz::Open catch_all = fuzz::Open::Unknown;
};

namespace lodra::fuzz {
namespace {

using json::defaulted;
using json::field;
using json::record;

// Leaf is the only schema here marked with_array_form.
const auto kLeaf = record<Leaf>("struct Leaf", field("n", &Leaf::n), field("note", &Leaf::note)).with_array_form();
// Shape is picked by its "type" key. Square's open is written as null when it is absent, and any
// unlisted tag falls to CatchAll<Later>.
const auto kShape = json::tagged<Shape>(
    "type", "internally tagged enum Shape",
    json::tagged_case("circle", record<Circle>("struct Circle", field("r", &Circle::r))),
    json::tagged_case("square", record<Square>("struct Square", field("side", &Square::side),
                                               field("open", &Square::open).write_null())),
    json::tagged_case("marker", record<Marker>("struct Marker")), json::CatchAll<Later>{});
const auto kSealed =
    record<Sealed>("struct Sealed", field("a", &Sealed::a), field("b", &Sealed::b)).deny_unknown_keys().write_nulls();
// Mixes field entries with defaulted keys. flag also takes null as its default, and tags is left
// out of written text when it equals {"none"}.
const auto kProbe = record<Probe>(
    "struct Probe", field("id", &Probe::id), field("delta", &Probe::delta), field("name", &Probe::name),
    field("closed", &Probe::closed), defaulted("open", &Probe::open, Open::X),
    defaulted("flag", &Probe::flag).null_as_default(), defaulted("leaves", &Probe::leaves),
    defaulted("tags", &Probe::tags, {"none"}).omit_when_default(), defaulted("big", &Probe::big),
    defaulted("small", &Probe::small, std::uint16_t{7}), defaulted("ratio", &Probe::ratio),
    field("shape", &Probe::shape), defaulted("shapes", &Probe::shapes), field("sealed", &Probe::sealed),
    defaulted("extra", &Probe::extra), defaulted("any", &Probe::any), field("hash", &Probe::hash),
    field("at", &Probe::at), field("uuid", &Probe::uuid));

}  // namespace
}  // namespace lodra::fuzz

// Each SchemaCodec binds a type to its schema object above, so these specialisations must follow
// the definitions of kLeaf through kProbe.
template <>
struct lodra::json::Codec<lodra::fuzz::Leaf> : SchemaCodec<fuzz::Leaf, fuzz::kLeaf> {};
template <>
struct lodra::json::Codec<lodra::fuzz::Shape> : SchemaCodec<fuzz::Shape, fuzz::kShape> {};
template <>
struct lodra::json::Codec<lodra::fuzz::Sealed> : SchemaCodec<fuzz::Sealed, fuzz::kSealed> {};
template <>
struct lodra::json::Codec<lodra::fuzz::Probe> : SchemaCodec<fuzz::Probe, fuzz::kProbe> {};

namespace lodra::fuzz {
namespace {

// substr clamps at the end of the text, so a token that runs past the end compares unequal. It
// only throws if at is past the end, which the caller rules out first.
bool starts_with(std::string_view text, std::size_t at, std::string_view token) {
    return text.substr(at, token.size()) == token;
}

// Every value's offset names the first byte of its own token, in document order.
void check_offsets(const json::Value& v, std::string_view text, std::size_t& last, bool first) {
    const std::size_t at = v.offset();
    LODRA_FUZZ_CHECK(at < text.size());
    LODRA_FUZZ_CHECK(first || at > last);
    last = at;
    const char c = text[at];
    switch (v.kind()) {
        case json::Value::Kind::Null: LODRA_FUZZ_CHECK(starts_with(text, at, "null")); break;
        case json::Value::Kind::Bool: LODRA_FUZZ_CHECK(starts_with(text, at, v.as_bool() ? "true" : "false")); break;
        case json::Value::Kind::Int:
        case json::Value::Kind::UInt:
        case json::Value::Kind::Double: LODRA_FUZZ_CHECK(c == '-' || (c >= '0' && c <= '9')); break;
        case json::Value::Kind::String: LODRA_FUZZ_CHECK(c == '"'); break;
        case json::Value::Kind::Array:
            LODRA_FUZZ_CHECK(c == '[');
            for (const auto& e : v.as_array()) check_offsets(e, text, last, false);
            break;
        case json::Value::Kind::Object:
            LODRA_FUZZ_CHECK(c == '{');
            // Object keys are not values, so only member values are visited. Each must still come
            // after the brace and after the earlier members.
            for (const auto& [k, e] : v.as_object().members()) check_offsets(e, text, last, false);
            break;
    }
}

void check_position(const json::ReadError& e, std::string_view text) {
    LODRA_FUZZ_CHECK(!e.message.empty());
    LODRA_FUZZ_CHECK(e.line >= 1 && e.column >= 1);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    LODRA_FUZZ_CHECK(e.line <= lines);
    LODRA_FUZZ_CHECK(!e.to_string().empty());
}

// Records without == compare by their written form.
template <class T>
bool same(const T& a, const T& b) {
    if constexpr (std::equality_comparable<T>) {
        return a == b;
    } else {
        // If either encode fails, the two records count as different, so the caller's check then
        // fails.
        const auto wa = json::encode(a);
        const auto wb = json::encode(b);
        return wa && wb && *wa == *wb;
    }
}

// The tree is parsed once; decode(tree, text) is what decode(text) does after parsing.
template <class T>
void check_record(std::string_view text, const Expected<json::Value, json::ReadError>& tree) {
    // A failed tree parse is already checked by check_tree, so records skip it.
    if (!tree) return;
    const auto strict = json::decode<T>(*tree, text);
    const auto lenient = json::decode_value<T>(*tree);
    if (strict) {
        LODRA_FUZZ_CHECK(lenient && same(*lenient, *strict));
    } else {
        check_position(strict.error(), text);
        if (!lenient) LODRA_FUZZ_CHECK(lenient.error().line == 0);
        return;
    }
    // Catch-all values have no text and cannot be written; everything else reads back equal.
    const auto written = json::encode(*strict);
    if (!written) return;
    // Reads the written text back through the full text decoder rather than the tree, so the
    // writer's output is checked against the parser too.
    const auto back = json::decode<T>(*written);
    LODRA_FUZZ_CHECK(back && same(*back, *strict));
}

// Announced chunking parameters are taken only inside their documented bounds.
void check_chunk_params(const Expected<json::Value, json::ReadError>& tree) {
    if (!tree) return;
    const auto info = json::decode_value<ServerInfo>(*tree);
    if (!info) return;
    const auto params = chunk_params(*info);
    if (!params) {
        LODRA_FUZZ_CHECK(!params.error().empty());
        return;
    }
    const auto [min, avg, max] = *params;
    // avg & (avg - 1) clears the lowest set bit, so it is zero only for a power of two. For avg
    // 65535 the result is 65534, so the check fails.
    LODRA_FUZZ_CHECK(avg >= 256 && avg <= (4u << 20) && (avg & (avg - 1)) == 0);
    LODRA_FUZZ_CHECK(min >= 64 && min <= (1u << 20) && min < avg);
    LODRA_FUZZ_CHECK(max >= 1024 && max <= (16u << 20) && max > avg);
}

// A failed parse must still report a position. A successful tree is encoded, parsed back to an
// equal tree, and then encoded again to the same bytes.
void check_tree(std::string_view text, const Expected<json::Value, json::ReadError>& tree) {
    if (!tree) {
        check_position(tree.error(), text);
        return;
    }
    std::size_t last = 0;
    check_offsets(*tree, text, last, true);
    const auto written = json::encode(*tree);
    LODRA_FUZZ_CHECK(written.has_value());
    const auto back = json::parse(*written);
    LODRA_FUZZ_CHECK(back && *back == *tree);
    // The compact form is a fixed point.
    const auto again = json::encode(*back);
    LODRA_FUZZ_CHECK(again && *again == *written);
}

}  // namespace
}  // namespace lodra::fuzz

// One parse result is shared by every check, and each record is decoded from that tree instead of
// re-parsing the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lodra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = json::parse(text);
    fuzz::check_tree(text, tree);
    // The envelope is read straight from the text, as the client does.
    const auto envelope = ErrorResponse::from_json(text);
    // Reading the envelope straight from the text must succeed exactly when decoding it from the
    // parsed tree succeeds.
    LODRA_FUZZ_CHECK(envelope.has_value() == (tree && json::decode<ErrorResponse>(*tree, text).has_value()));
    fuzz::check_record<ErrorResponse>(text, tree);
    fuzz::check_record<Item>(text, tree);
    fuzz::check_record<fuzz::Probe>(text, tree);
    // Every answer record of the server API.
    fuzz::check_record<User>(text, tree);
    fuzz::check_record<ServerInfo>(text, tree);
    fuzz::check_record<DeviceLoginResponse>(text, tree);
    fuzz::check_record<DeviceStartResponse>(text, tree);
    fuzz::check_record<DevicePollResponse>(text, tree);
    fuzz::check_record<BrowserTicketResponse>(text, tree);
    fuzz::check_record<Space>(text, tree);
    fuzz::check_record<ChangesResponse>(text, tree);
    fuzz::check_record<TreeResponse>(text, tree);
    fuzz::check_record<NodeDetail>(text, tree);
    fuzz::check_record<CreateNodeResponse>(text, tree);
    fuzz::check_record<CommitResponse>(text, tree);
    fuzz::check_record<NodeMutationResponse>(text, tree);
    fuzz::check_record<ChunkCheckResponse>(text, tree);
    fuzz::check_record<ConflictDetails>(text, tree);
    fuzz::check_record<NameTakenDetails>(text, tree);
    fuzz::check_record<NodeDoc>(text, tree);
    fuzz::check_record<VellioraUploader>(text, tree);
    fuzz::check_chunk_params(tree);
    return 0;
}
