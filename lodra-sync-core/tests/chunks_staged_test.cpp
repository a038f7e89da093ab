/*
 * Tests the chunk location cache (chunks), files staged for upload (staged) and create request
 * keys (local_creates) against a fresh state database. Most steps run inside a transaction through
 * the fixture's ok(), which throws on any error. raw() opens the same file directly, so tests can
 * plant damaged rows or rows left by an older build.
 */
#include "lodra/core/db/chunks.hpp"
#include "lodra/core/db/items.hpp"
#include "lodra/core/db/local_creates.hpp"
#include "lodra/core/db/staged.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>

namespace lodra::db {
namespace {

// Gives each test string its own repeatable hash.
ChunkHash hash_of(std::string_view text) { return ChunkHash::of(text); }

// One fixed space UUID, with first byte 0xAA, shared by the items these tests insert.
Uuid space_id() { return test::uuid_of(0xAA); }

class ChunksTest : public test::DbFixture {};

// A row is keyed by (hash, item), so recording item 1 twice leaves three rows. find(h, n) returns
// at most n rows, ordered by last_used descending: 150 (item 1), 120 (item 2), then 90 (item 3).
TEST_F(ChunksTest, PlacesAreKeyedByHashAndItemAndListedNewestFirst) {
    const ChunkHash h = hash_of("a");
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(chunks::record(c, h, ItemId(1), 0, 10, 100));
        LODRA_TRY(chunks::record(c, h, ItemId(1), 64, 20, 150));  // replaces the first
        LODRA_TRY(chunks::record(c, h, ItemId(2), 0, 20, 120));
        LODRA_TRY(chunks::record(c, h, ItemId(3), 8, 20, 90));
        EXPECT_EQ(*chunks::count(c), 3);
        EXPECT_EQ(*chunks::find(c, h, 2),
                  (std::vector<chunks::LocalChunk>{{ItemId(1), 64, 20}, {ItemId(2), 0, 20}}));
        // touch raises item 3's last_used to 200, above every other row, so it moves to the front.
        LODRA_TRY(chunks::touch(c, h, ItemId(3), 200));
        EXPECT_EQ(chunks::find(c, h, 1)->front().item_id, ItemId(3));
        // forget drops one (hash, item) row and forget_item drops every row of an item, which
        // leaves only item 2 behind.
        LODRA_TRY(chunks::forget(c, h, ItemId(3)));
        LODRA_TRY(chunks::forget_item(c, ItemId(1)));
        EXPECT_EQ(*chunks::find(c, h, 5), (std::vector<chunks::LocalChunk>{{ItemId(2), 0, 20}}));
        EXPECT_TRUE(*chunks::known(c, h));
        EXPECT_FALSE(*chunks::known(c, hash_of("b")));
        return {};
    });
    // A length beyond 32 bits is damage and fails the read.
    raw().exec("UPDATE chunks_local SET len = 4294967296");
    EXPECT_FALSE(db->with([&](Conn& c) { return chunks::find(c, h, 5); }));
}

TEST_F(ChunksTest, TrimDropsTheLeastRecentlyUsed) {
    // Seeds 15 rows with random hashes, item ids 1..15 and last_used equal to the item id, so the
    // order of eviction is known.
    raw().exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 15) "
               "INSERT INTO chunks_local (hash, item_id, offset, len, last_used) "
               "SELECT randomblob(32), i, 0, 1, i FROM k");
    // trim(n) keeps at most n rows and returns how many it deleted. With 15 rows and a limit of 15
    // it deletes none. With a limit of 5 it deletes the 10 oldest, so the oldest remaining row has
    // last_used 11.
    EXPECT_EQ(ok([](Conn& c) { return chunks::trim(c, 15); }), 0);
    EXPECT_EQ(ok([](Conn& c) { return chunks::trim(c, 5); }), 10);
    EXPECT_EQ(raw().integer("SELECT min(last_used) FROM chunks_local"), 11);
    EXPECT_EQ(ok([](Conn& c) { return chunks::trim(c, 5); }), 0);
    // Rows sharing the cut-off time all go, so one more than asked.
    raw().exec("UPDATE chunks_local SET last_used = 0 WHERE last_used <= 12");
    // Five rows remain, and the two oldest now share last_used 0. Trimming to 4 should cut one,
    // but both rows at the cut-off time go, so it returns 2.
    EXPECT_EQ(ok([](Conn& c) { return chunks::trim(c, 4); }), 2);
}

class StagedTest : public test::DbFixture {
protected:
    // Builds a staged row with a fixed size of 42 and mtime of 7,000,000. The projection test
    // below expects size 42.
    staged::Staged row(std::int64_t item, std::string file) {
        staged::Staged s;
        s.item_id = ItemId(item);
        s.file = std::move(file);
        s.size = 42;
        s.mtime = Timestamp(7'000'000);
        return s;
    }
};

// put returns the file name that the new row replaced, so the caller can delete that file. Putting
// the same file again replaces nothing and returns nullopt.
TEST_F(StagedTest, PutReportsTheSupersededFileAndHashesStickToTheirFile) {
    staged::Staged a = row(1, "a.tmp");
    a.base_version = space_id();
    EXPECT_EQ(ok([&](Conn& c) { return staged::put(c, a); }), std::nullopt);
    EXPECT_EQ(ok([&](Conn& c) { return staged::get(c, ItemId(1)); }), a);

    staged::Staged b = row(1, "b.tmp");
    EXPECT_EQ(ok([&](Conn& c) { return staged::put(c, b); }), "a.tmp");
    EXPECT_EQ(ok([&](Conn& c) { return staged::put(c, b); }), std::nullopt);

    // A hash computed for the replaced file is not stored on the new one.
    ok([&](Conn& c) { return staged::record_hash(c, a, hash_of("old")); });
    // The hash recorded for a.tmp was not applied, so b still has no hash and is the only row
    // missing one.
    EXPECT_EQ(ok([&](Conn& c) { return staged::missing_hashes(c); }), std::vector<staged::Staged>{b});
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(staged::record_hash(c, b, hash_of("new")));
        LODRA_TRY(staged::record_hash(c, b, hash_of("again")));  // only while none is stored
        return {};
    });
    EXPECT_EQ(ok([&](Conn& c) { return staged::get(c, ItemId(1)); })->content_hash, hash_of("new"));
    EXPECT_TRUE(ok([&](Conn& c) { return staged::missing_hashes(c); }).empty());

    ok([&](Conn& c) -> Result<void> {
        // is_referenced answers by file name: b.tmp is still in a staged row, while the replaced
        // a.tmp is not.
        EXPECT_TRUE(*staged::is_referenced(c, "b.tmp"));
        EXPECT_FALSE(*staged::is_referenced(c, "a.tmp"));
        // repoint moves the staged row from one item to another and reports whether a row moved.
        // Item 1 has no row after the first move, so the second call returns false.
        EXPECT_TRUE(*staged::repoint(c, ItemId(1), ItemId(2)));
        EXPECT_FALSE(*staged::repoint(c, ItemId(1), ItemId(3)));
        staged::Staged moved = LODRA_TRY(staged::get(c, ItemId(2))).value();
        EXPECT_FALSE(moved.shell_has);
        EXPECT_EQ(moved.base_version, std::nullopt);
        LODRA_TRY(staged::remove(c, ItemId(2)));
        EXPECT_EQ(*staged::get(c, ItemId(2)), std::nullopt);
        return {};
    });
    // The file name ends in byte 0xFF, which is not valid UTF-8, so put fails. The test calls
    // db->tx directly because ok() would throw.
    EXPECT_FALSE(db->tx([&](Conn& c) { return staged::put(c, row(4, "bad\xff")); }));

    // A hash of another length written by an older build reads as none.
    raw().exec("INSERT INTO staged (item_id, file, size, mtime) VALUES (5, 'c', 1, 1)");
    // Check constraints are switched off so the 31-byte hash can be written. get then reports that
    // wrong-length hash as no hash.
    raw().exec("PRAGMA ignore_check_constraints = 1; UPDATE staged SET content_hash = zeroblob(31) WHERE item_id = 5");
    EXPECT_EQ(ok([&](Conn& c) { return staged::get(c, ItemId(5)); })->content_hash, std::nullopt);
}

// Only the first row's item exists in items. The 300 rows for item ids 1000..1299 are orphans, and
// each prune call returns at most 256 of their file names: 256, then 44, then none. The kept row
// survives.
TEST_F(StagedTest, PruneReturnsOrphanedFilesInBatches) {
    ItemId kept = ok([](Conn& c) {
        items::NewItem n;
        n.space_id = space_id();
        n.name = "kept";
        return items::insert(c, n);
    });
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(staged::put(c, row(kept.value, "kept.tmp")));
        for (int i = 0; i < 300; ++i) LODRA_TRY(staged::put(c, row(1000 + i, "f" + std::to_string(i))));
        return {};
    });
    EXPECT_EQ(ok([](Conn& c) { return staged::prune(c); }).size(), 256u);
    EXPECT_EQ(ok([](Conn& c) { return staged::prune(c); }).size(), 44u);
    EXPECT_TRUE(ok([](Conn& c) { return staged::prune(c); }).empty());
    EXPECT_EQ(raw().integer("SELECT count(*) FROM staged"), 1);
}

TEST_F(StagedTest, ProjectOverlaysUnsyncedItemsOnly) {
    staged::Staged s = row(1, "a.tmp");
    // An mtime past Timestamp::max_micros shows up in the projection as Timestamp::MAX.
    s.mtime = Timestamp(Timestamp::max_micros + 1);
    ok([&](Conn& c) { return staged::put(c, s); });
    Item item;
    item.id = ItemId(1);
    item.size = 5;
    item.modified_at = Timestamp(3);
    item.content_hash = hash_of("server");

    struct Case {
        LocalState state;
        bool overlaid;
    };
    // project replaces size, mtime and hash with the staged values only for Dirty and Conflict
    // items. Placeholder and Hydrated items come back unchanged.
    for (Case k : {Case{LocalState::Placeholder, false}, Case{LocalState::Hydrated, false},
                   Case{LocalState::Dirty, true}, Case{LocalState::Conflict, true}}) {
        Item shown = item;
        shown.local_state = k.state;
        ok([&](Conn& c) { return staged::project(c, shown); });
        if (k.overlaid) {
            EXPECT_EQ(shown.content_hash, std::nullopt) << "no hash computed yet";
            EXPECT_EQ(shown.size, 42u);
            EXPECT_EQ(shown.modified_at, Timestamp::MAX);
        } else {
            EXPECT_EQ(shown, [&] { Item i = item; i.local_state = k.state; return i; }());
        }
    }
    // Without a staged row the item stays as it is.
    Item other = item;
    other.id = ItemId(2);
    other.local_state = LocalState::Dirty;
    Item before = other;
    ok([&](Conn& c) { return staged::project(c, other); });
    EXPECT_EQ(other, before);
}

// Opens a schema version 5 file as an observer (second argument true), which does not migrate it.
// project still succeeds there and clears the hash.
TEST(StagedOldSchemaTest, ProjectOnAFileWithoutStagedHashesShowsNoHash) {
    test::TempDir dir;
    test::make_at_version(dir / "state.db", 5);
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    Item item;
    item.local_state = LocalState::Dirty;
    item.content_hash = hash_of("x");
    ASSERT_TRUE((*db)->with([&](Conn& c) { return staged::project(c, item); }));
    EXPECT_EQ(item.content_hash, std::nullopt);
}

class LocalCreatesTest : public test::DbFixture {
protected:
    // A fingerprint with every byte set to b; fp(1) and fp(2) therefore stand for two different
    // sets of create parameters.
    static local_creates::Fingerprint fp(std::uint8_t b) {
        local_creates::Fingerprint f{};
        f.fill(b);
        return f;
    }
    Result<local_creates::Lookup> lookup(std::string_view id, std::uint8_t f) {
        return db->with([&](Conn& c) { return local_creates::lookup(c, id, fp(f)); });
    }
};

// The limits count bytes, not characters. 128 two-byte characters make exactly 256 bytes and pass.
// The empty key, 257 bytes, an embedded NUL and a lone 0xFF byte all fail.
TEST_F(LocalCreatesTest, KeysAreOneTo256BytesOfTextWithoutNul) {
    std::string multibyte;
    while (multibyte.size() < 256) multibyte += "\xC3\xA9";
    struct Case {
        std::string key;
        bool ok;
    };
    for (const Case& k : {Case{"", false}, Case{std::string(257, 'a'), false}, Case{std::string("a\0b", 3), false},
                          Case{"\xff", false}, Case{multibyte, true}, Case{"r", true}}) {
        EXPECT_EQ(bool(local_creates::validate_key(k.key)), k.ok) << k.key.size();
    }
    EXPECT_EQ(local_creates::validate_key("").error().to_string(),
              "invalid input: request_id must contain 1..256 UTF-8 bytes without NUL");
}

// With a new key the lookup reports New. With the same key and fingerprint it reports Created and
// the item. The same key with another fingerprint is refused, and inserting it again while its
// item exists is refused too.
TEST_F(LocalCreatesTest, RepeatedCreatesFindTheFirstItemUntilItIsDeleted) {
    using Outcome = local_creates::Lookup::Outcome;
    ItemId made = ok([](Conn& c) -> Result<ItemId> {
        items::NewItem n;
        n.space_id = space_id();
        n.name = "made";
        ItemId id = LODRA_TRY(items::insert(c, n));
        LODRA_TRY(local_creates::insert(c, "req", fp(1), id));
        return id;
    });
    EXPECT_EQ(lookup("other", 1)->outcome, Outcome::New);
    EXPECT_EQ(*lookup("req", 1), (local_creates::Lookup{Outcome::Created, made}));
    auto reused = lookup("req", 2);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().to_string(),
              "invalid input: request_id was already used for different create parameters");
    auto active = db->tx([](Conn& c) { return local_creates::insert(c, "req", fp(2), ItemId(77)); });
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().to_string(), "invalid input: request_id is already active");

    // Once the item is deleted, the old fingerprint reports Deleted. Any other fingerprint sees
    // New, so the key can be bound again, here to item 78.
    ok([&](Conn& c) { return items::delete_subtree(c, made); });
    EXPECT_EQ(lookup("req", 1)->outcome, Outcome::Deleted);
    EXPECT_EQ(lookup("req", 2)->outcome, Outcome::New) << "freed for other parameters";
    ok([](Conn& c) { return local_creates::insert(c, "req", fp(2), ItemId(78)); });
    EXPECT_EQ(*lookup("req", 2), (local_creates::Lookup{Outcome::Created, ItemId(78)}));
}

}  // namespace
}  // namespace lodra::db
