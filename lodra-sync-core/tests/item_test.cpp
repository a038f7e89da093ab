/*
 * Checks how the core item record and its enums convert to and from JSON, and how their stored
 * integer codes and texts map. The writer is expected to give an exact text with every key in a
 * fixed order; reading tolerates missing optional keys, unknown keys and enums written as objects,
 * but refuses bad values with messages that name the field. Enum codes, and the parser for the two
 * mode texts, accept only the exact values they define.
 */
#include "lodra/core/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lodra {
namespace {

// The values test the encoding: non-ASCII text with quotes, the largest unsigned 64-bit size, a
// timestamp with microseconds, and distinct pin and effective pin.
Item sample() {
    Item it;
    it.id = ItemId(42);
    it.space_id = *Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
    it.parent_id = ItemId(7);
    it.name = "Résumé \"draft\".txt";
    it.kind = ItemKind::File;
    it.size = 18446744073709551615u;
    it.modified_at = Timestamp(1'700'000'000'123'456);
    it.local_state = LocalState::Conflict;
    it.pin = Pin::Inherit;
    it.effective_pin = Pin::OnlineOnly;
    it.path = "Docs/Résumé \"draft\".txt";
    return it;
}

// The exact writer output for sample(): keys in fixed order, null for each absent optional, enums
// by variant name and the timestamp as RFC 3339 text with microseconds.
const std::string kSampleJson =
    R"({"id":42,"node_id":null,"space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b","parent_id":7,)"
    R"("name":"Résumé \"draft\".txt","kind":"File","size":18446744073709551615,)"
    R"("modified_at":"2023-11-14T22:13:20.123456Z","content_hash":null,"version_id":null,)"
    R"("local_state":"Conflict","pin":"Inherit","effective_pin":"OnlineOnly","read_only":false,)"
    R"("legal_hold":false,"retain_until":null,"path":"Docs/Résumé \"draft\".txt"})";

TEST(Item, WritesEveryKeyInOrderWithNulls) {
    EXPECT_EQ(*json::encode(sample()), kSampleJson);

    // Every optional is set so the round trip covers them all; the uppercase UUID must still
    // compare equal after being written and read back.
    Item full = sample();
    full.node_id = *Uuid::parse("0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7C");
    full.content_hash = ChunkHash::of(std::string_view("abc"));
    full.version_id = full.node_id;
    full.legal_hold = true;
    full.retain_until = Timestamp::MAX;
    full.kind = ItemKind::Folder;
    auto text = json::encode(full);
    ASSERT_TRUE(text);
    auto back = json::decode<Item>(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, full);

    Item bad = sample();
    bad.path = "Docs/\xff.txt";  // a local name that is not UTF-8 cannot go into the snapshot
    auto refused = json::encode(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Error::json(refused.error()).to_string(), "protocol: cannot write text that is not valid UTF-8");
}

// The lengths match the removed texts: `"legal_hold":false,` is 19 characters,
// `"retain_until":null,` is 20 and `"kind":"File"` is 13. Missing fields take their defaults, the
// unknown "extra" object is skipped, and {"Folder":null} is read as the unit variant.
TEST(Item, ReadsWithDefaultsUnknownKeysAndUnitObjectEnums) {
    std::string text = kSampleJson;
    text.replace(text.find(R"("legal_hold":false,)"), 19, "");
    text.replace(text.find(R"("retain_until":null,)"), 20, R"("extra":{"a":[1,2]},)");
    text.replace(text.find(R"("kind":"File")"), 13, R"("kind":{"Folder":null})");
    auto it = json::decode<Item>(text);
    ASSERT_TRUE(it) << it.error().to_string();
    EXPECT_FALSE(it->legal_hold);
    EXPECT_FALSE(it->retain_until);
    EXPECT_FALSE(it->node_id);
    EXPECT_EQ(it->kind, ItemKind::Folder);
    EXPECT_EQ(it->size, 18446744073709551615u);
}

// Each error message is prefixed by the failing field, and line is 1 because the text is all on
// one line.
TEST(Item, RefusesBadSnapshots) {
    auto with = [](std::string_view from, std::string_view to) {
        std::string text = kSampleJson;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {with(R"("size":18446744073709551615,)", ""), "missing field \"size\""},
        {with(R"("name":)", R"("name":"a","name":)"), "duplicate field \"name\""},
        {with(R"("Conflict")", R"("conflict")"),
         "local_state: unknown variant \"conflict\", expected one of \"Placeholder\", \"Hydrated\", "
         "\"Dirty\", \"Uploading\", \"Conflict\""},
        {with(R"("legal_hold":false)", R"("legal_hold":null)"),
         "legal_hold: invalid type: null, expected a boolean"},
        {with(R"("size":18446744073709551615)", R"("size":-1)"),
         "size: invalid value: integer -1, expected an unsigned 64-bit integer"},
        {with(R"("content_hash":null)", R"("content_hash":"ABC")"),
         "content_hash: hash must be 64 hex characters, got 3"},
        {with(R"("modified_at":"2023-11-14T22:13:20.123456Z")", R"("modified_at":1700000000)"),
         "modified_at: invalid type: integer 1700000000, expected an RFC 3339 timestamp"},
        {with(R"("2023-11-14T22:13:20.123456Z")", R"("2023-02-29T00:00:00Z")"),
         "modified_at: timestamp field out of range"},
        {with(R"("space_id":"0190a5b2-)", R"("space_id":"x0190a5b2-)"),
         "space_id: invalid value: string \"x0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b\", expected a UUID"},
        {with(R"("kind":"File")", R"("kind":{"File":1})"),
         "kind: invalid type: a map, expected one of \"Folder\", \"File\""},
        {"\"x\"", "invalid type: string \"x\", expected struct Item"},
    };
    for (const auto& c : cases) {
        auto it = json::decode<Item>(c.text);
        ASSERT_FALSE(it) << c.text;
        EXPECT_EQ(it.error().message, c.error) << c.text;
        EXPECT_EQ(it.error().line, 1u);
    }
}

// Pin codes 0 to 2 are valid and 3 and -1 are not; kind codes stop at 1 and state codes at 4.
// VersionCleanupMode uses snake_case names, so "All" is refused while {"all":null} is read.
TEST(ItemEnums, CodesAndTexts) {
    EXPECT_EQ(to_code(LocalState::Conflict), 4);
    EXPECT_EQ(*json::encode(LocalState::Conflict), "\"Conflict\"");
    EXPECT_EQ(*json::encode(VersionCleanupMode::OlderThan), "\"older_than\"");
    EXPECT_EQ(*json::decode<VersionCleanupMode>(R"({"all":null})"), VersionCleanupMode::All);
    EXPECT_FALSE(json::decode<VersionCleanupMode>(R"("All")"));
    EXPECT_EQ(*json::decode<Pin>(R"("AlwaysLocal")"), Pin::AlwaysLocal);

    EXPECT_EQ(item_kind_from_code(1), ItemKind::File);
    EXPECT_FALSE(item_kind_from_code(2));
    EXPECT_EQ(pin_from_code(2), Pin::OnlineOnly);
    EXPECT_FALSE(pin_from_code(3));
    EXPECT_FALSE(pin_from_code(-1));
    EXPECT_EQ(local_state_from_code(4), LocalState::Conflict);
    EXPECT_FALSE(local_state_from_code(5));
}

// Only the exact lowercase texts parse: any case change, surrounding space, empty text or
// camelCase fails, and as_str gives the same texts back.
TEST(Mode, ParsesOnlyTheTwoStoredTexts) {
    EXPECT_EQ(Mode::parse("all_local"), Mode::AllLocal);
    EXPECT_EQ(Mode::parse("save_space"), Mode::SaveSpace);
    for (std::string_view bad : {"All_local", "SAVE_SPACE", " all_local", "all_local ", "", "allLocal"}) {
        EXPECT_FALSE(Mode::parse(bad)) << bad;
    }
    EXPECT_EQ(Mode(Mode::SaveSpace).as_str(), "save_space");
    EXPECT_EQ(Mode(Mode::AllLocal).as_str(), "all_local");
}

}  // namespace
}  // namespace lodra
