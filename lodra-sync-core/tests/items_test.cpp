/*
 * Exercises the item table's storage functions against a fresh fixture database: inserts and
 * lookups, refusal of ill-formed names and damaged rows, id-ordered paging and filters,
 * case-folded name checks, bounded ancestor and subtree walks, subtree deletion and its effect on
 * queue tables, the never-reused identity counter, local generation bumps, document holds, pending
 * parents, and the size and time a row shows. Tests build rows with folder, file, add and chain,
 * and call the functions through the fixture's ok helper, using its unwrapped value. Where a
 * failure is expected they use db->with or db->tx directly. Damage is injected with raw SQL
 * between typed calls, so reads meet rows the typed API would not write.
 */
#include "lodra/core/db/items.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lodra::db::items {
namespace {

using test::uuid_of;

// Space id shared by every row built here; lookups under any other space, such as uuid_of(0xBB),
// are expected to miss.
const Uuid kSpace = uuid_of(0xAA);

// Builds a top-level item when parent is nullopt; only space, parent, name and kind are set, and
// every other field keeps the NewItem default.
NewItem folder(std::optional<ItemId> parent, std::string name) {
    NewItem n;
    n.space_id = kSpace;
    n.parent_id = parent;
    n.name = std::move(name);
    n.kind = ItemKind::Folder;
    return n;
}

// Starts from folder and overrides kind. Size 100 and mtime 5'000'000 are the server values
// InsertAndLookups reads back, and the state defaults to Hydrated so callers pass another state
// only when a test needs one.
NewItem file(std::optional<ItemId> parent, std::string name, LocalState state = LocalState::Hydrated) {
    NewItem n = folder(parent, std::move(name));
    n.kind = ItemKind::File;
    n.size = 100;
    n.mtime = Timestamp(5'000'000);
    n.local_state = state;
    return n;
}

class ItemsTest : public test::DbFixture {
protected:
    // Inserts one item in its own call and returns the id the database assigned.
    ItemId add(const NewItem& n) {
        return ok([&](Conn& c) { return insert(c, n); });
    }
    // A chain of `n` folders, each the parent of the next; returns their ids top first.
    std::vector<ItemId> chain(int n) {
        // Every insert runs inside one callback and LODRA_TRY returns the first failure, so ids
        // come back only for a complete chain; the names d0, d1, ... let the ancestry tests check
        // the joined path.
        return ok([&](Conn& c) -> Result<std::vector<ItemId>> {
            std::vector<ItemId> ids;
            std::optional<ItemId> parent;
            for (int i = 0; i < n; ++i) {
                ItemId id = LODRA_TRY(insert(c, folder(parent, "d" + std::to_string(i))));
                ids.push_back(id);
                parent = id;
            }
            return ids;
        });
    }
    // Reads one integer straight from the raw handle, bypassing the items API so tests see the
    // stored columns themselves.
    std::int64_t one(const std::string& sql) { return raw().integer(sql); }
};

// One fully populated file is read back field by field and then found through each lookup key; the
// failures of require and of name validation are checked by their error text.
TEST_F(ItemsTest, InsertAndLookups) {
    ItemId root = add(folder(std::nullopt, "Root"));
    NewItem n = file(root, "a.txt");
    n.node_id = uuid_of(1);
    n.version_id = uuid_of(2);
    n.content_hash = ChunkHash::of(std::string_view("abc"));
    ItemId a = add(n);
    // The arguments are file id 77, local size 10 and local mtime 9, the values the row checks
    // below expect.
    ok([&](Conn& c) { return set_local_stat(c, a, 77, 10, Timestamp(9)); });

    ItemRow row = ok([&](Conn& c) { return require(c, a); });
    EXPECT_EQ(row.id, a);
    EXPECT_EQ(row.space_id, kSpace);
    EXPECT_EQ(row.node_id, uuid_of(1));
    EXPECT_EQ(row.parent_id, root);
    EXPECT_EQ(row.name, "a.txt");
    EXPECT_EQ(row.kind, ItemKind::File);
    EXPECT_EQ(row.size, 100);
    EXPECT_EQ(row.mtime, Timestamp(5'000'000));
    EXPECT_EQ(row.content_hash, n.content_hash);
    EXPECT_EQ(row.version_id, uuid_of(2));
    EXPECT_EQ(row.local_state, LocalState::Hydrated);
    // No pin was given on insert, and the stored row reads Inherit.
    EXPECT_EQ(row.pin, Pin::Inherit);
    EXPECT_EQ(row.file_id, 77);
    EXPECT_EQ(row.local_size, 10);
    EXPECT_EQ(row.local_mtime, Timestamp(9));

    ok([&](Conn& c) -> Result<void> {
        EXPECT_EQ(*by_node(c, uuid_of(1)), row);
        EXPECT_EQ(*id_by_node(c, uuid_of(1)), a);
        // File ids are scoped by space: the same id 77 under another space finds nothing.
        EXPECT_EQ(*by_file_id(c, kSpace, 77), row);
        EXPECT_EQ(*by_file_id(c, uuid_of(0xBB), 77), std::nullopt);
        EXPECT_EQ(*child_by_name(c, root, "a.txt"), row);
        // A case change misses here, unlike name_taken, which folds case.
        EXPECT_EQ(*child_by_name(c, root, "A.txt"), std::nullopt);
        EXPECT_EQ(*get(c, ItemId(42)), std::nullopt);
        // Two rows: Root and a.txt.
        EXPECT_EQ(*count(c), 2);
        return {};
    });
    // Runs through db->with rather than ok so the failed Result can be inspected; require turns a
    // missing row into a not-found error naming the id.
    auto missing = db->with([](Conn& c) { return require(c, ItemId(42)); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "not found: item 42");

    // A name that could not be read back is refused before it is stored.
    auto bad = db->tx([&](Conn& c) { return insert(c, file(root, "bad\xff")); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid input: item name is not valid UTF-8");
    // \xc3 opens a two-byte sequence with nothing after it, so a rename to it is refused as well.
    EXPECT_FALSE(db->tx([&](Conn& c) { return set_location(c, a, root, "\xc3"); }));
    // Still two rows: neither refused write stored anything.
    EXPECT_EQ(one("SELECT count(*) FROM items"), 2);
}

// Each listed assignment puts an out-of-range enum value, or a blob of the wrong type or length,
// into one row. A single get and a children listing that includes the row must both fail, and get
// reports a Database error rather than a partial row.
TEST_F(ItemsTest, DamagedRowsFailEveryRead) {
    ItemId root = add(folder(std::nullopt, "Root"));
    for (const char* set : {"local_state = 5", "local_state = -1", "pin = 3", "kind = 2", "space_id = 'text'",
                            "space_id = x'00'", "node_id = x'0102'", "name = x'ff'"}) {
        ItemId a = add(file(root, "a"));
        // Raw SQL writes values that insert would never produce.
        raw().exec(std::string("UPDATE items SET ") + set + " WHERE id = " + std::to_string(a.value));
        auto one_row = db->with([&](Conn& c) { return get(c, a); });
        auto listed = db->with([&](Conn& c) { return children(c, root, ItemId(0), 10); });
        ASSERT_FALSE(one_row) << set;
        EXPECT_TRUE(one_row.error().is(Error::Kind::Database)) << set;
        EXPECT_FALSE(listed) << set;
        // Removing the damaged row leaves only one bad row on the next pass, so each failure comes
        // from the current assignment.
        raw().exec("DELETE FROM items WHERE id = " + std::to_string(a.value));
    }
    // A hash of the wrong length reads as no hash.
    ItemId a = add(file(root, "a"));
    raw().exec("UPDATE items SET content_hash = zeroblob(31) WHERE id = " + std::to_string(a.value));
    EXPECT_EQ(ok([&](Conn& c) { return require(c, a); }).content_hash, std::nullopt);
}

// Ids grow in insertion order, so Root < dirty < synced < fresh. Every listing here pages by an
// exclusive after-id and a limit.
TEST_F(ItemsTest, PagesFollowIdsAndFilters) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId dirty = add(file(root, "dirty", LocalState::Dirty));
    NewItem committed = file(root, "synced");
    committed.node_id = uuid_of(3);
    ItemId synced = add(committed);
    ItemId fresh = add(folder(root, "new"));  // never committed
    // Only synced gets generation 7 and a last-use time of 50; dirty's last use is 10, but it
    // stays Dirty.
    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(set_scan_gen(c, synced, 7));
        LODRA_TRY(set_remote_gen(c, synced, 7));
        LODRA_TRY(touch_used(c, synced, Timestamp(50)));
        return touch_used(c, dirty, Timestamp(10));
    });
    auto ids = [](const std::vector<ItemRow>& rows) {
        std::vector<ItemId> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    using V = std::vector<ItemId>;
    ok([&](Conn& c) -> Result<void> {
        // page returns the ids greater than the after-id in ascending order: after 0 with limit 2
        // gives Root and dirty, and after dirty gives the remaining two.
        EXPECT_EQ(ids(*page(c, ItemId(0), 2)), (V{root, dirty}));
        EXPECT_EQ(ids(*page(c, dirty, 10)), (V{synced, fresh}));
        EXPECT_EQ(ids(*children(c, root, ItemId(0), 10)), (V{dirty, synced, fresh}));
        // dirty is listed for its state and fresh for having no node id; synced has a node id and
        // is Hydrated, and Root is not listed.
        EXPECT_EQ(ids(*unsynced_in_space(c, kSpace, ItemId(0), 10)), (V{dirty, fresh}));
        // synced, last used at 50, falls before the cutoff 100, while dirty's older use at 10 does
        // not make it a candidate. At cutoff 50 synced no longer qualifies, so the comparison is
        // strict.
        EXPECT_EQ(ids(*dehydrate_candidates(c, Timestamp(100), ItemId(0), 10)), (V{synced}));
        EXPECT_EQ(ids(*dehydrate_candidates(c, Timestamp(50), ItemId(0), 10)), V{});
        // With the flag true, generation 7 matches synced's stored 7 and nothing is stale, while
        // at 8 synced falls behind; with the flag false and 7 the result is dirty and fresh.
        EXPECT_EQ(ids(*stale(c, true, kSpace, 7, ItemId(0), 10)), V{});
        EXPECT_EQ(ids(*stale(c, true, kSpace, 8, ItemId(0), 10)), (V{synced}));
        EXPECT_EQ(ids(*stale(c, false, kSpace, 7, ItemId(0), 10)), (V{dirty, fresh}));
        EXPECT_EQ(*scan_gen(c, synced), 7);
        // An id with no row reads as generation 0, not as an error.
        EXPECT_EQ(*scan_gen(c, ItemId(999)), 0);
        return {};
    });
}

// name_taken compares names within one parent under full Unicode case folding, and the except id
// lets an item keep its own name through a case-only rename.
TEST_F(ItemsTest, NameTakenFoldsFullUnicodeCase) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId report = add(file(root, "Report.TXT"));
    add(file(root, "\xCE\x9F\xCE\x94\xCE\xA3"));  // ΟΔΣ
    struct Case { std::string name; std::optional<ItemId> except; bool taken; };
    // The fourth case, lower-case omicron, delta and final sigma, must match the stored capitals
    // because capital sigma and final sigma fold alike; the last case shows that a prefix does not
    // match.
    const Case cases[] = {
        {"report.txt", std::nullopt, true},
        {"REPORT.txt", std::nullopt, true},
        {"report.txt", report, false},
        {"\xCE\xBF\xCE\xB4\xCF\x82", std::nullopt, true},  // οδς: final sigma
        {"report.tx", std::nullopt, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(ok([&](Conn& c) { return name_taken(c, root, k.name, k.except); }), k.taken) << k.name;
    }
}

// In a chain of 600 folders, ids[k] sits k levels below ids[0]. The walk from the item upward
// gives up after 512 steps and answers false rather than failing.
TEST_F(ItemsTest, AncestorTestStopsAfter512Levels) {
    auto ids = chain(600);
    auto test = [&](ItemId ancestor, ItemId item) {
        return ok([&](Conn& c) { return is_same_or_ancestor(c, ancestor, item); });
    };
    EXPECT_TRUE(test(ItemId(12345), ItemId(12345)));  // no row needed
    EXPECT_TRUE(test(ids[0], ids[1]));
    EXPECT_FALSE(test(ids[1], ids[0]));
    // 599 - 87 = 512 steps, the farthest the walk reaches; ids[86] would need 513.
    EXPECT_TRUE(test(ids[87], ids[599]));    // 512 levels up
    EXPECT_FALSE(test(ids[86], ids[599]));   // 513 levels up
    // ids[0] is in fact an ancestor but 599 steps away, so the cap answers false; an item with no
    // row also answers false.
    EXPECT_FALSE(test(ids[0], ids[599]));
    EXPECT_FALSE(test(ids[0], ItemId(99999)));
}

// ancestry walks from an item to the top, joining names with '/' top first and keeping the nearest
// explicit pin. A path of 512 names is accepted; one more level fails.
TEST_F(ItemsTest, AncestryBuildsPathAndFindsNearestPin) {
    auto ids = chain(513);
    auto deep = db->with([&](Conn& c) { return ancestry(c, ids[512]); });
    // ids[512] ends a chain of 513 items, one more than the walk allows.
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(),
              "invalid input: item " + std::to_string(ids[512].value) + ": parent chain too deep");
    Ancestry a = ok([&](Conn& c) { return ancestry(c, ids[511]); });
    EXPECT_EQ(a.path.substr(0, 9), "d0/d1/d2/");
    EXPECT_EQ(a.path.substr(a.path.size() - 10), "/d510/d511");
    // With no pin set anywhere, pin is nullopt rather than Inherit.
    EXPECT_EQ(a.pin, std::nullopt);

    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(set_pin(c, ids[2], Pin::OnlineOnly));
        return set_pin(c, ids[1], Pin::AlwaysLocal);
    });
    // ids[3] meets ids[2]'s OnlineOnly before ids[1]'s AlwaysLocal, and ids[1] counts its own pin.
    EXPECT_EQ(ok([&](Conn& c) { return ancestry(c, ids[3]); }).pin, Pin::OnlineOnly);
    EXPECT_EQ(ok([&](Conn& c) { return ancestry(c, ids[1]); }).pin, Pin::AlwaysLocal);
    EXPECT_EQ(ok([&](Conn& c) { return rel_path(c, ids[2]); }), "d0/d1/d2");

    // A broken link names the missing id and where the walk started.
    raw().exec("UPDATE items SET parent_id = 4242 WHERE id = " + std::to_string(ids[1].value));
    // The walk from ids[3] reaches ids[1], whose parent 4242 has no row; the error names both the
    // missing id and the start.
    auto broken = db->with([&](Conn& c) { return rel_path(c, ids[3]); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "not found: item 4242 (ancestor of " + std::to_string(ids[3].value) + ")");
    auto none = db->with([&](Conn& c) { return rel_path(c, ItemId(777)); });
    // A missing start item is reported as its own ancestor.
    EXPECT_EQ(none.error().to_string(), "not found: item 777 (ancestor of 777)");
}

// subtree_ids lists an item and its descendants up to a count limit. The has_ queries ask whether
// any item in the subtree has a download job or an unsynced state.
TEST_F(ItemsTest, SubtreeQueries) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId a = add(folder(root, "a"));
    ItemId b = add(folder(root, "b"));
    ItemId a1 = add(file(a, "a1"));
    using V = std::vector<ItemId>;
    ok([&](Conn& c) -> Result<void> {
        // A limit of 0 yields nothing, while an id with no row still yields itself, so the start
        // id is listed before any lookup.
        EXPECT_EQ(*subtree_ids(c, root, 0), V{});
        EXPECT_EQ(*subtree_ids(c, ItemId(999), 10), V{ItemId(999)});
        // With no practical limit there are four ids, Root first and the grandchild a1 last.
        V all = *subtree_ids(c, root, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(all.size(), 4u);
        // Returns before indexing if the count was wrong.
        if (all.size() != 4u) return {};
        EXPECT_EQ(all[0], root);
        EXPECT_EQ(all[3], a1);
        EXPECT_FALSE(*subtree_has_download(c, root));
        EXPECT_FALSE(*subtree_has_unsynced(c, root));
        // The job is queued with plain SQL, so the download check does not depend on the queues
        // module; the Conflict state then counts as unsynced.
        LODRA_TRY(c.run("INSERT INTO queue_download (item_id, priority) VALUES (?1, 0)", a1));
        LODRA_TRY(set_state(c, a1, LocalState::Conflict));
        EXPECT_TRUE(*subtree_has_download(c, root));
        EXPECT_TRUE(*subtree_has_unsynced(c, a));
        // b's subtree holds neither, though both are set two levels under Root.
        EXPECT_FALSE(*subtree_has_download(c, b));
        EXPECT_FALSE(*subtree_has_unsynced(c, b));
        return {};
    });
}

// x and y are made each other's parent. Walks without a count limit stop at 4096 levels with an
// Invalid error, and the bounded ones still return.
TEST_F(ItemsTest, ParentCycleIsAnErrorNotAHang) {
    ItemId x = add(folder(std::nullopt, "x"));
    ItemId y = add(folder(x, "y"));
    raw().exec("UPDATE items SET parent_id = " + std::to_string(y.value) + " WHERE id = " + std::to_string(x.value));
    // Both queries share one signature, so they run through the same checks as function pointers.
    for (auto query : {subtree_has_download, subtree_has_unsynced}) {
        auto r = db->with([&](Conn& c) { return query(c, x); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "invalid input: item " + std::to_string(x.value) + ": subtree deeper than 4096 levels");
    }
    // delete_subtree fails the same way and, run in db->tx, leaves both rows.
    auto del = db->tx([&](Conn& c) { return delete_subtree(c, x); });
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().is(Error::Kind::Invalid));
    EXPECT_EQ(one("SELECT count(*) FROM items"), 2);
    // The bounded walks still answer.
    EXPECT_FALSE(ok([&](Conn& c) { return held(c, x); }));
    EXPECT_FALSE(ok([&](Conn& c) { return is_same_or_ancestor(c, ItemId(999), x); }));
    // Limit 10 from a two-item cycle: ids repeat to fill the count.
    EXPECT_EQ(ok([&](Conn& c) { return subtree_ids(c, x, 10); }).size(), 10u);
}

// Deleting dir removes dir and f but not other; the format indexes are {0} dir, {1} f and {2}
// other. Upload rows with op 4 survive for both deleted items while their other upload rows go.
// f's download, chunk, pending-parent and dehydrate rows go, and its local_creates row stays with
// item_id cleared.
TEST_F(ItemsTest, DeleteSubtreeKeepsQueuedDeletes) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId dir = add(folder(root, "dir"));
    ItemId f = add(file(dir, "f"));
    ItemId other = add(file(root, "other"));
    raw().exec(fmt::format(R"(
        INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES
          ({0}, 4, x'00', x'01'), ({0}, 3, x'00', x'02'), ({1}, 4, x'00', x'03'), ({1}, 1, x'00', x'04'),
          ({2}, 1, x'00', x'05');
        INSERT INTO queue_download (item_id, priority) VALUES ({1}, 0), ({2}, 1);
        INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (x'01', {1}, 0, 1, 0), (x'01', {2}, 0, 1, 0);
        INSERT INTO pending_parents (item_id, parent_node_id) VALUES ({1}, zeroblob(16));
        INSERT INTO queue_dehydrate (item_id, generation) VALUES ({1}, 1);
        INSERT INTO local_creates (request_id, fingerprint, item_id) VALUES ('r', zeroblob(32), {1});
        INSERT INTO item_doc (item_id, held) VALUES ({1}, 1);
    )", dir.value, f.value, other.value));
    // The result is the number of items removed.
    EXPECT_EQ(ok([&](Conn& c) { return delete_subtree(c, dir); }), 2);
    EXPECT_EQ(one("SELECT count(*) FROM items"), 2);
    // Only op 4 rows remain for the deleted pair, dir before f.
    EXPECT_EQ(raw().text("SELECT group_concat(item_id || ':' || op) FROM queue_upload WHERE item_id <> " +
                         std::to_string(other.value)),
              fmt::format("{}:4,{}:4", dir.value, f.value));
    // The two kept op 4 rows plus other's op 1 row.
    EXPECT_EQ(one("SELECT count(*) FROM queue_upload"), 3);
    EXPECT_EQ(one("SELECT count(*) FROM queue_download"), 1);
    EXPECT_EQ(one("SELECT count(*) FROM chunks_local"), 1);
    EXPECT_EQ(one("SELECT count(*) FROM pending_parents"), 0);
    EXPECT_EQ(one("SELECT count(*) FROM queue_dehydrate"), 0);
    EXPECT_EQ(one("SELECT count(*) FROM local_creates WHERE item_id IS NULL"), 1);
    // f's item_doc row is still counted after the delete.
    EXPECT_EQ(one("SELECT count(*) FROM item_doc"), 1);
}

// New ids come from a high-water value in meta and must also exceed any id held by an eviction
// lease. A trigger rejects a counter that is invalid, exhausted or reused.
TEST_F(ItemsTest, IdentityCounterNeverReusesAnId) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId top = add(file(root, "top"));
    // top's id becomes free, yet the next insert takes a larger one.
    ok([&](Conn& c) { return delete_subtree(c, top); });
    ItemId next = add(file(root, "next"));
    EXPECT_GT(next.value, top.value);

    // An eviction lease holds a higher id than the counter: the new id goes above both.
    raw().exec(R"(
        UPDATE meta SET value = 80 WHERE key = 'item_id_high_water';
        INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, item_snapshot)
          VALUES (90, 'op', 0, 0, 0, '{}');
    )");
    // Counter 80 and lease 90: the new id is 91, and the counter follows it.
    EXPECT_EQ(add(file(root, "after lease")), ItemId(91));
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 91);

    // The last id is handed out once; after it the counter is exhausted. (The id computed
    // past the maximum overflows before the trigger can speak, so only the failure is checked.)
    raw().exec("DELETE FROM eviction_leases; UPDATE meta SET value = 9223372036854775806 WHERE key = 'item_id_high_water'");
    // With the counter at 9223372036854775806, one below the int64 maximum, the next id is the
    // maximum itself; any insert after that fails with a Database error.
    EXPECT_EQ(add(file(root, "last")), ItemId(std::numeric_limits<std::int64_t>::max()));
    auto exhausted = db->tx([&](Conn& c) { return insert(c, file(root, "more")); });
    ASSERT_FALSE(exhausted);
    EXPECT_TRUE(exhausted.error().is(Error::Kind::Database));

    // Back to a valid value, so the failures below come from each damage and not from exhaustion.
    raw().exec("UPDATE meta SET value = 10 WHERE key = 'item_id_high_water'");
    // Text, negative and missing counters each fail the insert with the trigger's message.
    for (const char* damage : {"UPDATE meta SET value = 'x' WHERE key = 'item_id_high_water'",
                               "UPDATE meta SET value = -1 WHERE key = 'item_id_high_water'",
                               "DELETE FROM meta WHERE key = 'item_id_high_water'"}) {
        raw().exec(damage);
        auto r = db->tx([&](Conn& c) { return insert(c, file(root, "more")); });
        ASSERT_FALSE(r) << damage;
        EXPECT_TRUE(r.error().is(Error::Kind::Database)) << damage;
        EXPECT_NE(r.error().message().find("item identity counter invalid, exhausted or reused"), std::string::npos)
            << damage << ": " << r.error().message();
    }
}

// set_location and set_pin leave local_generation at 0, so renames and pins are not content
// writes; set_state, set_local_stat and update_remote together bring it to 3.
TEST_F(ItemsTest, ContentWritesAdvanceLocalGeneration) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId f = add(file(root, "f"));
    auto gen = [&] { return one("SELECT local_generation FROM items WHERE id = " + std::to_string(f.value)); };
    ok([&](Conn& c) { return set_location(c, f, root, "renamed"); });
    ok([&](Conn& c) { return set_pin(c, f, Pin::AlwaysLocal); });
    EXPECT_EQ(gen(), 0);
    ok([&](Conn& c) { return set_state(c, f, LocalState::Dirty); });
    ok([&](Conn& c) { return set_local_stat(c, f, std::nullopt, 1, std::nullopt); });
    ok([&](Conn& c) { return update_remote(c, f, root, "n", 1, Timestamp(1), std::nullopt, uuid_of(9)); });
    EXPECT_EQ(gen(), 3);
    // set_node is checked only for the node id it stores.
    ok([&](Conn& c) { return set_node(c, f, uuid_of(4)); });
    EXPECT_EQ(ok([&](Conn& c) { return require(c, f); }).node_id, uuid_of(4));
}

// set_doc returns true only when the held flag changes; clearing the retain time alone returns
// false but still takes effect. A hold on a folder covers its descendants, not its parent.
TEST_F(ItemsTest, DocumentFlagsAndHolds) {
    ItemId root = add(folder(std::nullopt, "Root"));
    ItemId dir = add(folder(root, "dir"));
    ItemId f = add(file(dir, "f"));
    auto set = [&](ItemId id, bool h, std::optional<Timestamp> until) {
        return ok([&](Conn& c) { return set_doc(c, id, h, until); });
    };
    // With nothing to record the result is false, and no item_doc row is created.
    EXPECT_FALSE(set(f, false, std::nullopt));
    EXPECT_EQ(one("SELECT count(*) FROM item_doc"), 0);
    EXPECT_TRUE(set(f, true, std::nullopt));
    EXPECT_FALSE(set(f, true, std::nullopt));
    // Dropping the hold while setting a retain time counts as a change.
    EXPECT_TRUE(set(f, false, Timestamp(77)));
    EXPECT_EQ(ok([&](Conn& c) { return retain_until(c, f); }), Timestamp(77));
    EXPECT_FALSE(ok([&](Conn& c) { return held(c, f); }));
    EXPECT_FALSE(set(f, false, std::nullopt));
    EXPECT_EQ(ok([&](Conn& c) { return retain_until(c, f); }), std::nullopt);

    EXPECT_TRUE(set(dir, true, std::nullopt));
    EXPECT_TRUE(ok([&](Conn& c) { return held(c, f); }));
    EXPECT_TRUE(ok([&](Conn& c) { return held(c, dir); }));
    // Holds pass down to descendants, not up to Root.
    EXPECT_FALSE(ok([&](Conn& c) { return held(c, root); }));
}

// Before migration 11 there is no item_doc table: an observer of such a file sees no holds.
TEST(ItemsOldSchemaTest, ObserverSeesNoDocumentFlagsBeforeTheirTable) {
    // Builds a file at schema version 10 and inserts an item with raw SQL before Db::open.
    test::TempDir dir;
    test::make_at_version(dir / "state.db", 10);
    test::RawDb(dir / "state.db").exec("INSERT INTO items (id, space_id, name, kind) VALUES (1, zeroblob(16), 'f', 1)");
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    // Both reads must succeed rather than fail on the absent table; the ASSERT prints the error if
    // they do not.
    auto h = (*db)->with([](Conn& c) { return held(c, ItemId(1)); });
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_FALSE(*h);
    auto until = (*db)->with([](Conn& c) { return retain_until(c, ItemId(1)); });
    ASSERT_TRUE(until) << until.error().to_string();
    EXPECT_EQ(*until, std::nullopt);
}

// add_pending_parent keeps one row per item: item 5's second call replaces uuid_of(1) with
// uuid_of(3). Item 8 is cleared, so the listing has 3 and 5 in id order, and after 3 only 5
// remains. A one-byte parent node id fails the whole listing.
TEST_F(ItemsTest, PendingParents) {
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(add_pending_parent(c, ItemId(5), uuid_of(1)));
        LODRA_TRY(add_pending_parent(c, ItemId(3), uuid_of(2)));
        LODRA_TRY(add_pending_parent(c, ItemId(5), uuid_of(3)));
        LODRA_TRY(add_pending_parent(c, ItemId(8), uuid_of(4)));
        return clear_pending_parent(c, ItemId(8));
    });
    auto rows = ok([](Conn& c) { return pending_parents(c, ItemId(0), 10); });
    EXPECT_EQ(rows, (std::vector<PendingParent>{{ItemId(3), uuid_of(2)}, {ItemId(5), uuid_of(3)}}));
    EXPECT_EQ(ok([](Conn& c) { return pending_parents(c, ItemId(3), 10); }).size(), 1u);
    raw().exec("UPDATE pending_parents SET parent_node_id = x'01' WHERE item_id = 5");
    EXPECT_FALSE(db->with([](Conn& c) { return pending_parents(c, ItemId(0), 10); }));
}

// A file in Dirty, Uploading or Conflict shows each local value that is set and falls back to the
// server value for each that is not. Hydrated and Placeholder files, and any folder, show the
// server size 1 and time 100.
TEST(ItemRowTest, ShownSizeAndTime) {
    struct Case { ItemKind kind; LocalState state; std::optional<std::int64_t> size; std::optional<Timestamp> mtime;
                  std::int64_t want_size; Timestamp want_mtime; };
    const Timestamp server(100), local(200);
    const Case cases[] = {
        {ItemKind::File, LocalState::Dirty, 10, std::nullopt, 10, server},
        {ItemKind::File, LocalState::Uploading, std::nullopt, local, 1, local},
        {ItemKind::File, LocalState::Conflict, 10, local, 10, local},
        {ItemKind::File, LocalState::Hydrated, 10, local, 1, server},
        {ItemKind::File, LocalState::Placeholder, 10, local, 1, server},
        {ItemKind::Folder, LocalState::Dirty, 10, local, 1, server},
    };
    for (const auto& k : cases) {
        // A default row with only kind, state, server and local values set; the server size is 1,
        // so a fallback is visible.
        ItemRow r;
        r.kind = k.kind;
        r.local_state = k.state;
        r.size = 1;
        r.mtime = server;
        r.local_size = k.size;
        r.local_mtime = k.mtime;
        EXPECT_EQ(r.shown_size_and_mtime(), std::make_pair(k.want_size, k.want_mtime));
    }
}

}  // namespace
}  // namespace lodra::db::items
