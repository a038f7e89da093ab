/*
 * Tests the database side of evicting local content: the lease table that records each pending
 * eviction, the per-item generation counter, and the dehydrate queue of items waiting to be
 * emptied. Each test runs on a fresh fixture database, and `ok()` runs a step on a connection and
 * fails the test if it errors. Leases are added, read oldest first, flagged and removed, while
 * `finish_once` ties a lease's commit to the transaction of its work. The dehydrate tests cover
 * generation settings stored as bad values, cancellation and deferral within a generation, paging
 * of due entries, and the check for pending transfers.
 */
#include "lodra/core/db/dehydrate.hpp"
#include "lodra/core/db/eviction.hpp"
#include "lodra/core/db/items.hpp"
#include "lodra/core/db/queues.hpp"
#include "lodra/core/db/settings.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>

namespace lodra::db {
namespace {

// The fixed space for every item and snapshot in these tests.
Uuid space_id() { return test::uuid_of(0xAA); }

// The item record a lease stores as its snapshot; the tests compare what they read back against
// this.
Item snapshot_of(ItemId id, std::string name) {
    Item it;
    it.id = id;
    it.space_id = space_id();
    it.name = name;
    it.path = "Docs/" + name;
    it.local_state = LocalState::Hydrated;
    return it;
}

class EvictionTest : public test::DbFixture {
protected:
    ItemId add_item(const std::string& name) {
        return ok([&](Conn& c) {
            items::NewItem n;
            n.space_id = space_id();
            n.name = name;
            n.kind = ItemKind::File;
            n.local_state = LocalState::Hydrated;
            return items::insert(c, n);
        });
    }
    // Adds a lease with fixed values 3, 9 and Timestamp(50) and a snapshot named "f" + op.
    // `started` decides the read order but is not part of the Lease record read back.
    void lease(ItemId item, const std::string& op, Timestamp started) {
        ok([&](Conn& c) {
            return eviction::add(c, item, op, 3, 9, Timestamp(50), started, snapshot_of(item, "f" + op));
        });
    }
};

// With no leases there is room, with two there is none, and after one is removed there is room
// again.
TEST_F(EvictionTest, LeasesAreBoundedAndReadOldestFirst) {
    ItemId a = add_item("a");
    ItemId b = add_item("b");
    EXPECT_TRUE(ok([](Conn& c) { return eviction::has_room(c); }));
    lease(a, "op-a", Timestamp(200));
    lease(b, "op-b", Timestamp(100));
    EXPECT_FALSE(ok([](Conn& c) { return eviction::has_room(c); }));

    // b started at 100, before a at 200, so it comes first even though it was added second.
    auto all = ok([](Conn& c) { return eviction::leases(c); });
    ASSERT_EQ(all.size(), 2u);
    eviction::Lease want{b, "op-b", 3, 9, Timestamp(50), false, snapshot_of(b, "fop-b")};
    EXPECT_EQ(all[0], want);
    EXPECT_EQ(ok([](Conn& c) { return eviction::first(c); }), want);

    // set_unknown flags a lease; removing it clears both its active state and the unknown flag.
    ok([&](Conn& c) -> Result<void> {
        EXPECT_TRUE(*eviction::active(c, a));
        EXPECT_FALSE(*eviction::any_unknown(c));
        LODRA_TRY(eviction::set_unknown(c, "op-a", true));
        EXPECT_TRUE(*eviction::any_unknown(c));
        LODRA_TRY(eviction::remove(c, "op-a"));
        EXPECT_FALSE(*eviction::active(c, a));
        EXPECT_FALSE(*eviction::any_unknown(c));
        EXPECT_TRUE(*eviction::has_room(c));
        return {};
    });

    // A snapshot that cannot be written as JSON stores nothing.
    Item bad = snapshot_of(a, "x");
    bad.path = "Docs/\xff";
    auto r = db->tx([&](Conn& c) {
        return eviction::add(c, a, "op-x", 0, std::nullopt, Timestamp(0), Timestamp(0), bad);
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Protocol));
    EXPECT_EQ(raw().integer("SELECT count(*) FROM eviction_leases"), 1);

    // A damaged snapshot fails the readers.
    raw().exec("UPDATE eviction_leases SET item_snapshot = '{\"id\":1}'");
    auto damaged = db->with([](Conn& c) { return eviction::first(c); });
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is(Error::Kind::Database));
    EXPECT_NE(damaged.error().to_string().find("column 6"), std::string::npos) << damaged.error().to_string();
}

// Setting the local state to Dirty raises the generation by exactly one; an item that does not
// exist gives the no_rows error.
TEST_F(EvictionTest, GenerationFollowsLocalContentChanges) {
    ItemId a = add_item("a");
    std::int64_t before = ok([&](Conn& c) { return eviction::generation(c, a); });
    ok([&](Conn& c) { return items::set_state(c, a, LocalState::Dirty); });
    EXPECT_EQ(ok([&](Conn& c) { return eviction::generation(c, a); }), before + 1);
    auto missing = db->with([](Conn& c) { return eviction::generation(c, ItemId(999)); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), no_rows());
}

// The work runs in the same transaction that marks the lease committed. A failing work rolls back
// its own change too: the state stays 1 (Hydrated, as inserted), and committed stays 0.
TEST_F(EvictionTest, FinishOnceRunsTheWorkOnceAndRollsBackWithIt) {
    ItemId a = add_item("a");
    lease(a, "op", Timestamp(1));
    int runs = 0;
    auto settle = [&](Conn& c) -> Result<void> {
        ++runs;
        return items::set_state(c, a, LocalState::Placeholder);
    };
    // A failing work leaves the lease open and nothing of its changes.
    auto failed = eviction::finish_once(*db, "op", [&](Conn& c) -> Result<void> {
        LODRA_TRY(settle(c));
        return unexpected(Error::invalid("shell said no"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(raw().integer("SELECT local_state FROM items"), 1);
    EXPECT_EQ(raw().integer("SELECT committed FROM eviction_leases"), 0);

    ok([](Conn& c) { return eviction::set_unknown(c, "op", true); });
    // The second call finds the lease already committed and does not run the work; an unknown
    // operation also succeeds without running it.
    ASSERT_TRUE(eviction::finish_once(*db, "op", settle));
    ASSERT_TRUE(eviction::finish_once(*db, "op", settle));
    ASSERT_TRUE(eviction::finish_once(*db, "no-such-op", settle));
    EXPECT_EQ(runs, 2);  // the failed attempt and the one that committed
    EXPECT_EQ(raw().integer("SELECT local_state FROM items"), 0);
    // committed * 10 + unknown = 10 means committed is 1 and unknown was cleared to 0 by the
    // commit; local_state 0 is the Placeholder set by the work.
    EXPECT_EQ(raw().integer("SELECT committed * 10 + unknown FROM eviction_leases"), 10);
    EXPECT_FALSE(ok([&](Conn& c) { return eviction::active(c, a); }));
    // A committed lease no longer takes an outcome flag.
    ok([](Conn& c) { return eviction::set_unknown(c, "op", true); });
    EXPECT_FALSE(ok([](Conn& c) { return eviction::any_unknown(c); }));
}

// A database made at schema version 4 has no lease table, and the readers then report no leases
// instead of failing.
TEST(EvictionOldSchemaTest, ReadersSeeNoLeasesBeforeTheTableExists) {
    test::TempDir dir;
    test::make_at_version(dir / "state.db", 4);
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->with([](Conn& c) -> Result<void> {
        EXPECT_FALSE(*eviction::active(c, ItemId(1)));
        EXPECT_FALSE(*eviction::any_unknown(c));
        EXPECT_TRUE(eviction::leases(c)->empty());
        return {};
    }));
}

class DehydrateTest : public test::DbFixture {
protected:
    std::optional<dehydrate::Entry> entry(std::int64_t item) {
        return ok([&](Conn& c) { return dehydrate::get(c, ItemId(item)); });
    }
};

// The same value is written under both keys. Only text holding a number counts (e.g. '7' gives 7
// and 7); non-numeric text, the integer 7 and a blob all fall back to generation 0 and no applied
// value.
TEST_F(DehydrateTest, GenerationsSurviveMalformedSettings) {
    struct Case {
        std::optional<std::string> stored;  // SQL literal
        std::int64_t generation;
        std::optional<std::int64_t> applied;
    };
    const Case cases[] = {
        {std::nullopt, 0, std::nullopt}, {"'7'", 7, 7}, {"'seven'", 0, std::nullopt},
        {"7", 0, std::nullopt},  // not text
        {"x'ff'", 0, std::nullopt},
    };
    for (const Case& k : cases) {
        raw().exec("DELETE FROM settings");
        if (k.stored) {
            raw().exec("INSERT INTO settings (key, value) VALUES ('exclusions.folder_generation', " + *k.stored +
                       "), ('exclusions.folder_generation_applied', " + *k.stored + ")");
        }
        EXPECT_EQ(ok([](Conn& c) { return dehydrate::generation(c); }), k.generation) << k.stored.value_or("-");
        EXPECT_EQ(ok([](Conn& c) { return dehydrate::applied(c); }), k.applied) << k.stored.value_or("-");
    }
}

// A cancel holds against a new enqueue of the same generation 7, and wake returns false then; an
// enqueue with generation 8 clears the cancel.
TEST_F(DehydrateTest, CancellationHoldsWithinItsGeneration) {
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(dehydrate::enqueue(c, ItemId(1), 7));
        LODRA_TRY(dehydrate::cancel(c, ItemId(1), 7));
        LODRA_TRY(dehydrate::enqueue(c, ItemId(1), 7));
        return {};
    });
    EXPECT_EQ(entry(1), (dehydrate::Entry{ItemId(1), 7, true}));
    EXPECT_FALSE(ok([](Conn& c) { return dehydrate::wake(c, ItemId(1)); }));
    ok([](Conn& c) { return dehydrate::enqueue(c, ItemId(1), 8); });
    EXPECT_EQ(entry(1), (dehydrate::Entry{ItemId(1), 8, false}));

    // A deferred entry of the same generation stays deferred; a wake makes it due.
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(dehydrate::defer(c, ItemId(1), Timestamp(500)));
        LODRA_TRY(dehydrate::enqueue(c, ItemId(1), 8));
        EXPECT_FALSE(*dehydrate::any_due(c, Timestamp(499)));
        EXPECT_TRUE(*dehydrate::wake(c, ItemId(1)));
        EXPECT_TRUE(*dehydrate::any_due(c, Timestamp(0)));
        return dehydrate::remove(c, ItemId(1));
    });
    EXPECT_EQ(entry(1), std::nullopt);
}

// Of 300 entries, 299 are due because item 2 is deferred to 1000. The first page has 256 and skips
// item 2, and the page after its last id holds the other 299 - 256 = 43.
TEST_F(DehydrateTest, PagesAreDueEntriesInItemOrder) {
    ok([](Conn& c) -> Result<void> {
        for (int i = 1; i <= 300; ++i) LODRA_TRY(dehydrate::enqueue(c, ItemId(i), 1));
        return dehydrate::defer(c, ItemId(2), Timestamp(1000));
    });
    auto first = ok([](Conn& c) { return dehydrate::page(c, ItemId(0), Timestamp(10)); });
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first[0].item_id, ItemId(1));
    EXPECT_EQ(first[1].item_id, ItemId(3));
    auto second = ok([&](Conn& c) { return dehydrate::page(c, first.back().item_id, Timestamp(10)); });
    EXPECT_EQ(second.size(), 43u);
}

// Item 1 has a queued upload, item 2 a queued download and item 3 a staged file; item 4 has
// nothing, so only it reports no work.
TEST_F(DehydrateTest, HasWorkSeesUploadsDownloadsAndStagedContent) {
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(queues::enqueue_upload(c, ItemId(1), queues::UploadOp::Content, space_id(), std::nullopt));
        LODRA_TRY(queues::enqueue_download(c, ItemId(2), queues::kPolicyPriority));
        return c.run("INSERT INTO staged (item_id, file, size, mtime) VALUES (3, 'f', 1, 1)");
    });
    for (std::int64_t item : {1, 2, 3, 4}) {
        EXPECT_EQ(ok([&](Conn& c) { return dehydrate::has_work(c, ItemId(item)); }), item != 4) << item;
    }
}

}  // namespace
}  // namespace lodra::db
