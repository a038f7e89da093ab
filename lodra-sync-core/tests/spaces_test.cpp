/*
 * Exercises the spaces table through insert, get, all, the setters and remove, each run inside a
 * fixture transaction through ok or db->tx, and checks that stored rows read back exactly equal to
 * what was written. Rows come from space(n), whose ids come from uuid(n), so the byte order of the
 * ids is known in advance. Failing writes must leave earlier rows untouched. Rows damaged by raw
 * SQL must make the whole listing fail.
 */
#include "lodra/core/db/spaces.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>

namespace lodra::db::spaces {
namespace {

// Only the first and the last of the 16 bytes are set, so ids built from smaller numbers sort
// before larger ones byte by byte; uuid(1) sorts before uuid(2).
Uuid uuid(std::uint8_t last) {
    Uuid::Bytes b{};
    b[15] = last;
    b[0] = 0x10;
    return Uuid(b);
}

// Every field is derived from n alone, so two calls with the same n compare equal and an
// expectation can rebuild the stored row; root_node_id uses uuid(100 + n) to stay apart from the
// space ids.
SpaceRow space(std::uint8_t n) {
    SpaceRow r;
    r.id = uuid(n);
    r.kind = Kind::Team;
    r.name = "Team " + std::to_string(n);
    r.permission = true;
    r.root_node_id = uuid(100 + n);
    r.root_item_id = ItemId(n);
    r.local_dir = "Team " + std::to_string(n);
    r.quota_limit = 1000;
    r.quota_used = 10;
    return r;
}

class SpacesTest : public test::DbFixture {};

TEST_F(SpacesTest, InsertReadUpdateDelete) {
    // An empty table lists nothing, and get reports a missing id with nullopt rather than with an
    // error.
    EXPECT_TRUE(ok([](Conn& c) { return all(c); }).empty());
    EXPECT_EQ(ok([](Conn& c) { return get(c, uuid(1)); }), std::nullopt);

    // Rows are inserted out of id order, and one personal row leaves its optional root item and
    // quota limit unset, so listing must sort and must store empty optionals as empty.
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(insert(c, space(2)));
        LODRA_TRY(insert(c, space(1)));
        SpaceRow personal = space(3);
        personal.kind = Kind::Personal;
        personal.root_item_id.reset();
        personal.quota_limit.reset();
        return insert(c, personal);
    });
    auto rows = ok([](Conn& c) { return all(c); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], space(1));  // ordered by id bytes
    EXPECT_EQ(rows[1], space(2));
    EXPECT_FALSE(rows[2].root_item_id);
    EXPECT_FALSE(rows[2].quota_limit);

    // db->tx is used instead of ok so the failure can be inspected: a duplicate id must fail with
    // a database error and must not overwrite the row.
    auto dup = db->tx([](Conn& c) { return insert(c, space(1)); });
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(Error::Kind::Database));

    // All setters run against space 1 in one transaction; the final call on an id that was never
    // inserted must not fail, or the whole transaction would report an error.
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(update_remote(c, uuid(1), "Renamed", false, std::nullopt, 99));
        LODRA_TRY(set_cursor(c, uuid(1), 41));
        LODRA_TRY(set_removing(c, uuid(1), true));
        LODRA_TRY(set_root_item(c, uuid(1), ItemId(77)));
        LODRA_TRY(set_synced_once(c, uuid(1), true));
        LODRA_TRY(set_quota_blocked(c, uuid(1), true));
        LODRA_TRY(set_snippet_cursor(c, uuid(1), 5));
        return set_cursor(c, uuid(9), 1);  // no such space: nothing happens
    });
    // update_remote replaced the name, permission, quota limit and quota used, and
    // set_quota_blocked shows up in the upload_block field.
    SpaceRow want = space(1);
    want.name = "Renamed";
    want.permission = false;
    want.quota_limit.reset();
    want.quota_used = 99;
    want.cursor = 41;
    want.removing = true;
    want.root_item_id = ItemId(77);
    want.synced_once = true;
    want.upload_block = true;
    want.snippet_cursor = 5;
    EXPECT_EQ(ok([](Conn& c) { return get(c, uuid(1)); }), want);

    // Removing the same id twice must succeed, so removing a missing space is not an error.
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(remove(c, uuid(1)));
        return remove(c, uuid(1));
    });
    EXPECT_EQ(ok([](Conn& c) { return all(c); }).size(), 2u);
}

// A text that could not be read back would fail every later read of the whole table.
TEST_F(SpacesTest, NonUtf8TextsAreRefusedBeforeTheyAreStored) {
    // 0xFF can never appear in UTF-8, and 0xC3 at the end starts a two-byte sequence that never
    // finishes; both rows must be refused as invalid input.
    SpaceRow bad_name = space(1);
    bad_name.name = "Team \xFF";
    SpaceRow bad_dir = space(2);
    bad_dir.local_dir = "Team \xC3";
    for (const SpaceRow& row : {bad_name, bad_dir}) {
        auto r = db->tx([&](Conn& c) { return insert(c, row); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Error::Kind::Invalid)) << r.error().to_string();
    }
    // A valid row is stored first, so the test can show that the refused update_remote leaves it
    // exactly as it was inserted.
    ok([](Conn& c) { return insert(c, space(3)); });
    auto r = db->tx([](Conn& c) { return update_remote(c, uuid(3), "\xFF", true, std::nullopt, 0); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Invalid));
    auto rows = ok([](Conn& c) { return all(c); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], space(3));
}

// Each statement damages the single stored row directly: an unexpected kind, a two-byte root node
// id and a one-byte id.
TEST_F(SpacesTest, OneBadRowFailsTheWholeList) {
    ok([](Conn& c) { return insert(c, space(1)); });
    const char* damage[] = {
        "UPDATE spaces SET kind = 3",
        "UPDATE spaces SET root_node_id = x'0102'",
        "UPDATE spaces SET id = x'00'",
    };
    for (const char* sql : damage) {
        // After each piece of damage, listing must report a database error; the table is then
        // emptied and refilled so the next statement again starts from one good row.
        raw().exec(sql);
        auto r = db->with([](Conn& c) { return all(c); });
        ASSERT_FALSE(r) << sql;
        EXPECT_TRUE(r.error().is(Error::Kind::Database)) << sql;
        raw().exec("DELETE FROM spaces");
        ok([](Conn& c) { return insert(c, space(1)); });
    }
}

}  // namespace
}  // namespace lodra::db::spaces
