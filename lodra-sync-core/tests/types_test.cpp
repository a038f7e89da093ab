/*
 * Checks the identifier types: ConnectionId parsing of several UUID spellings, its canonical
 * lower-case output and its single error for bad input, plus ordering and hashing of ConnectionId
 * and ItemId.
 */
#include "lodra/core/types.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace lodra {
namespace {

TEST(ConnectionId, ParsesStandardFormsAndDisplaysLowerCase) {
    const std::string_view lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // Upper case, no hyphens, braces and the urn:uuid: prefix must all parse to the same value and
    // print in the hyphenated lower-case form.
    for (std::string_view text : {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff",
                                  "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                                  "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF"}) {
        auto id = ConnectionId::from_str(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(fmt::format("{}", *id), lower);
        EXPECT_EQ(id->to_string(), lower);
    }
    // The last text is one hex digit short, so length is checked too, and every failure carries
    // the same invalid-input message.
    for (std::string_view text : {"", "not a uuid", "6f9619ff-8b86-d011-b42d-00c04fc964f"}) {
        auto id = ConnectionId::from_str(text);
        ASSERT_FALSE(id) << text;
        EXPECT_TRUE(id.error().is(Error::Kind::Invalid));
        EXPECT_EQ(id.error().message(), "connection id must be a UUID");
    }
}

// a has its only set byte last and b has it first, so a < b shows that comparison starts at the
// first byte; the set built from a, b and a again holds two, so hashing agrees with equality.
TEST(ConnectionId, OrderedByBytes) {
    const auto a = *ConnectionId::from_str("00000000-0000-0000-0000-0000000000ff");
    const auto b = *ConnectionId::from_str("ff000000-0000-0000-0000-000000000000");
    EXPECT_LT(a, b);
    EXPECT_EQ(std::unordered_set<ConnectionId>({a, b, a}).size(), 2u);
}

// ItemId keeps its sign: -1 sorts before 2, and -42 formats with its minus sign.
TEST(ItemId, ComparesAndFormatsAsNumber) {
    EXPECT_LT(ItemId(-1), ItemId(2));
    EXPECT_EQ(fmt::format("{}", ItemId(-42)), "-42");
    EXPECT_EQ(std::unordered_set<ItemId>({ItemId(1), ItemId(1)}).size(), 1u);
}

}  // namespace
}  // namespace lodra
