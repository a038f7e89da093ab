/*
 * Checks the JSON codecs for ChunkHash, Timestamp and Uuid: the text they accept and the
 * normalized form they write. It also checks that their refusals reuse the parsers' own messages,
 * prefixed with the field path.
 */
#include "lodra/common/json/value_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lodra::json {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A null entry becomes an empty optional and is written back as null. A timestamp with a +01:00
// offset is written in UTC with six fractional digits. A braced, uppercase UUID comes back
// lowercase without braces.
TEST(JsonValueTypes, RoundTrips) {
    auto hashes = decode<std::vector<std::optional<ChunkHash>>>("[\"" + kHex + "\",null]");
    ASSERT_TRUE(hashes) << hashes.error().to_string();
    EXPECT_EQ(*encode(*hashes), "[\"" + kHex + "\",null]");

    auto t = decode<Timestamp>(R"("2024-02-29T12:00:00+01:00")");
    ASSERT_TRUE(t);
    EXPECT_EQ(*encode(*t), R"("2024-02-29T11:00:00.000000Z")");

    auto u = decode<Uuid>(R"("{0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B}")");
    ASSERT_TRUE(u);
    EXPECT_EQ(*encode(*u), R"("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b")");
}

TEST(JsonValueTypes, ErrorsCarryTheParserTexts) {
    std::string upper = kHex;
    upper[10] = 'A';
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[\"" + upper + "\"]", "[0]: hash contains a non-lowercase-hex character at position 10"},
        {"[\"" + kHex.substr(1) + "\"]", "[0]: hash must be 64 hex characters, got 63"},
        {"[5]", "[0]: invalid type: integer 5, expected 64 lowercase hex characters"},
    };
    for (const auto& c : cases) {
        auto r = decode<std::vector<ChunkHash>>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error);
    }
    // A timestamp without an offset is refused, and a value of the wrong JSON kind gets a message
    // naming the expected form.
    EXPECT_EQ(decode<Timestamp>(R"("2024-01-01T00:00:00")").error().message, "timestamp is not valid RFC 3339");
    EXPECT_EQ(decode<Timestamp>("null").error().message, "invalid type: null, expected an RFC 3339 timestamp");
    EXPECT_EQ(decode<Uuid>("1").error().message, "invalid type: integer 1, expected a UUID string");
}

}  // namespace
}  // namespace lodra::json
