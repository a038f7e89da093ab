/*
 * Tests opening the state database in its two roles (engine with false, observer with true), the
 * migration chain and its triggers, and the transaction helpers tx, durable_tx and with. Also
 * covers statement caching and the typed column readers. RawDb opens the same file separately, to
 * check version, journal mode and rows or to tamper with them outside the Db API. Each test uses
 * its own temporary directory.
 */
#include "lodra/core/db/db.hpp"

#include "db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

namespace lodra::db {
namespace {

using test::make_at_version;
using test::RawDb;
using test::TempDir;

// Opens in the engine role and throws on failure, for tests that do not use the fixture.
std::shared_ptr<Db> open_engine(const std::filesystem::path& file) {
    auto db = Db::open(file, false);
    if (!db) throw std::runtime_error(db.error().to_string());
    return *db;
}

// The engine creates the file at schema 11 in WAL mode. The name list is ordered by type and then
// name, so it reads as indexes, then tables, then triggers, with SQLite's internal objects left
// out.
TEST(DbOpenTest, EngineCreatesCurrentSchema) {
    TempDir dir;
    auto db = open_engine(dir / "state.db");
    RawDb raw(dir / "state.db");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 11);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    std::string names = raw.text(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name)");
    EXPECT_EQ(names,
              "chunks_local_item item_doc_held items_file_id items_node items_parent_name local_creates_item "
              "queue_dehydrate_due queue_download_order transfer_activity_recent "
              "chunks_local commands conflicts eviction_leases exclusions item_doc items local_creates meta "
              "pending_parents queue_dehydrate queue_download queue_upload settings spaces staged "
              "transfer_activity "
              "item_content_generation item_identity_counter_valid item_identity_high_water "
              "local_creates_deleted queue_dehydrate_deleted");
    // The item id high-water mark starts at 0 in a new file.
    EXPECT_EQ(raw.integer("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 0);
    // Reopening an up-to-date file changes nothing.
    db.reset();
    // The first handle is released first, then a second engine open of the current file must
    // succeed.
    EXPECT_TRUE(Db::open(dir / "state.db", false));
}

// An observer refuses a missing file with a Database error and does not create one.
TEST(DbOpenTest, ObserverNeverCreatesAFile) {
    TempDir dir;
    auto db = Db::open(dir / "state.db", true);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(Error::Kind::Database));
    EXPECT_FALSE(std::filesystem::exists(dir / "state.db"));
}

// Only versions 3..11 open for an observer; 2 and 12 fail with the message below. In every case
// user_version stays as it was, because an observer never migrates.
TEST(DbOpenTest, ObserverAcceptsOnlyVersionsThreeToEleven) {
    struct Case { std::uint32_t version; bool ok; };
    for (Case c : {Case{2, false}, Case{3, true}, Case{11, true}, Case{12, false}}) {
        TempDir dir;
        make_at_version(dir / "state.db", c.version);
        auto db = Db::open(dir / "state.db", true);
        EXPECT_EQ(bool(db), c.ok) << c.version;
        if (!c.ok) {
            EXPECT_EQ(db.error().to_string(),
                      "invalid input: database schema " + std::to_string(c.version) +
                          " does not match this build (11); start the engine process first");
        }
        EXPECT_EQ(RawDb(dir / "state.db").integer("PRAGMA user_version"), c.version) << "observer migrated";
    }
}

// The engine refuses a file newer than itself and leaves its version at 12.
TEST(DbOpenTest, EngineRefusesNewerSchemaAndLeavesItAlone) {
    TempDir dir;
    make_at_version(dir / "state.db", 12);
    auto db = Db::open(dir / "state.db", false);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().to_string(), "invalid input: database schema 12 is newer than this build (11)");
    EXPECT_EQ(RawDb(dir / "state.db").integer("PRAGMA user_version"), 12);
}

// 8192 bytes of 'x' are not an SQLite file. Masking the extended code with 0xff leaves the primary
// code SQLITE_NOTADB, and the file's bytes are unchanged afterwards.
TEST(DbOpenTest, NotADatabaseFailsWithoutWriting) {
    TempDir dir;
    const std::string junk(8192, 'x');
    std::ofstream(dir / "state.db", std::ios::binary) << junk;
    auto db = Db::open(dir / "state.db", false);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(Error::Kind::Database));
    EXPECT_EQ(db.error().as_database()->code & 0xff, SQLITE_NOTADB);
    std::ifstream in(dir / "state.db", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, junk);
}

// Starting from version 3, migration 4 commits and migration 5 fails. user_version 4 shows that
// each migration commits on its own. items has no local_generation column afterwards.
TEST(DbOpenTest, FailedMigrationKeepsEarlierOnesAndIsRolledBack) {
    TempDir dir;
    make_at_version(dir / "state.db", 3);
    // A damaged file: migration 5 cannot add its table because the name is taken.
    RawDb(dir / "state.db").exec("CREATE TABLE eviction_leases (x)");
    auto db = Db::open(dir / "state.db", false);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(Error::Kind::Database));
    RawDb raw(dir / "state.db");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('items') WHERE name = 'local_generation'"), 0);
}

// Migration 7 seeds the high-water mark from the largest id found: items.id 40,
// spaces.root_item_id 55, eviction_leases.item_id 70 and command args. Among the commands only
// kind 3's '95' counts. '0100', '500' and '999' belong to other kinds, '12abc' is not a number and
// the 20-digit arg exceeds 64 bits, so the result is 95, stored as an integer.
TEST(DbOpenTest, MigrationSevenSeedsHighWaterFromEveryIdColumn) {
    TempDir dir;
    make_at_version(dir / "state.db", 6);
    {
        RawDb raw(dir / "state.db");
        raw.exec(R"(
            INSERT INTO items (id, space_id, name, kind) VALUES (40, x'00', 'a', 0);
            INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir)
              VALUES (x'01', 0, 's', 1, x'02', 55, 's');
            INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, started_at, item_snapshot)
              VALUES (70, 'op', 0, 0, 0, '{}');
            INSERT INTO commands (kind, arg) VALUES (3, '95'), (5, '0100'), (1, '500'), (3, '12abc'),
              (4, '999'), (3, '99999999999999999999');
        )");
    }
    auto db = open_engine(dir / "state.db");
    RawDb raw(dir / "state.db");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 11);
    EXPECT_EQ(raw.integer("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 95);
    EXPECT_EQ(raw.text("SELECT typeof(value) FROM meta WHERE key = 'item_id_high_water'"), "integer");
}

// Inserting id 5 raises the mark to 5. Reusing 5, going below it with 3, or leaving the id out
// each fail with the identity counter error.
TEST(DbSchemaTest, TriggersGuardIdentityGenerationAndDeletes) {
    TempDir dir;
    auto db = open_engine(dir / "state.db");
    RawDb raw(dir / "state.db");
    raw.exec("INSERT INTO items (id, space_id, name, kind) VALUES (5, x'00', 'a', 1)");
    EXPECT_EQ(raw.integer("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 5);
    // Not above the mark, no explicit id, or a damaged counter: refused.
    for (const char* sql : {"INSERT INTO items (id, space_id, name, kind) VALUES (5, x'00', 'b', 1)",
                            "INSERT INTO items (id, space_id, name, kind) VALUES (3, x'00', 'b', 1)",
                            "INSERT INTO items (space_id, name, kind) VALUES (x'00', 'b', 1)"}) {
        EXPECT_THROW(
            try { raw.exec(sql); } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("item identity counter invalid, exhausted or reused"),
                          std::string::npos);
                throw;
            },
            std::runtime_error)
            << sql;
    }
    // The mark stored as the text '9' counts as a damaged counter, so id 10 is refused. Stored as
    // the integer 9, the same insert succeeds.
    raw.exec("UPDATE meta SET value = '9' WHERE key = 'item_id_high_water'");
    EXPECT_THROW(raw.exec("INSERT INTO items (id, space_id, name, kind) VALUES (10, x'00', 'b', 1)"),
                 std::runtime_error);
    raw.exec("UPDATE meta SET value = 9 WHERE key = 'item_id_high_water'");
    raw.exec("INSERT INTO items (id, space_id, name, kind) VALUES (10, x'00', 'b', 1)");

    raw.exec("UPDATE items SET content_hash = x'01' WHERE id = 5");
    raw.exec("UPDATE items SET name = 'renamed' WHERE id = 5");
    // Of the content-hash change and the rename, only one advanced local_generation, which ends at
    // 1.
    EXPECT_EQ(raw.integer("SELECT local_generation FROM items WHERE id = 5"), 1);

    raw.exec(R"(
        INSERT INTO local_creates (request_id, fingerprint, item_id) VALUES ('r', zeroblob(32), 5);
        INSERT INTO queue_dehydrate (item_id, generation) VALUES (5, 1);
        INSERT INTO item_doc (item_id, held) VALUES (5, 1);
        DELETE FROM items WHERE id = 5;
    )");
    // Deleting item 5 keeps its local_creates row with item_id set to NULL. That is what lets a
    // later lookup report Deleted.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM local_creates WHERE request_id = 'r' AND item_id IS NULL"), 1);
    // The item's queue_dehydrate row is removed with the item, while its item_doc row stays.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM queue_dehydrate"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM item_doc"), 1);
}

class DbTxTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<Db> db = open_engine(dir / "state.db");

    std::int64_t settings_rows() {
        return RawDb(dir / "state.db").integer("SELECT count(*) FROM settings");
    }
    // Adds a settings row with the given key. Inserting the same key twice in one transaction
    // fails, which gives the tests below a statement that errors.
    static Result<void> insert(Conn& c, const char* key) {
        Result<std::int64_t> n = c.execute("INSERT INTO settings (key, value) VALUES (?1, 'v')", key);
        if (!n) return unexpected(std::move(n).error());
        return {};
    }
};

// tx returns the closure's value and commits its writes.
TEST_F(DbTxTest, CommitsOnSuccess) {
    auto r = db->tx([](Conn& c) -> Result<int> {
        LODRA_TRY(insert(c, "a"));
        return 7;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(settings_rows(), 1);
}

// An error returned after two inserts rolls both back; the error message comes back unchanged.
TEST_F(DbTxTest, FailureAfterTwoInsertsLeavesNeither) {
    auto r = db->tx([](Conn& c) -> Result<void> {
        LODRA_TRY(insert(c, "a"));
        LODRA_TRY(insert(c, "b"));
        return unexpected(Error::invalid("stop"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stop");
    EXPECT_EQ(settings_rows(), 0);
    // A failing statement inside the closure rolls back the same way.
    auto dup = db->tx([](Conn& c) -> Result<void> {
        LODRA_TRY(insert(c, "a"));
        return insert(c, "a");
    });
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(Error::Kind::Database));
    EXPECT_EQ(settings_rows(), 0);
}

// The closure throws only if its insert succeeded. The exception passes out of tx and the insert
// is undone. autocommit being true shows no transaction was left open, and a later tx works.
TEST_F(DbTxTest, ExceptionRollsBackAndLeavesDbUsable) {
    EXPECT_THROW(db->tx([](Conn& c) -> Result<void> {
        if (!insert(c, "a")) return {};
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(settings_rows(), 0);
    EXPECT_TRUE(db->with([](Conn& c) { return c.autocommit(); }));
    EXPECT_TRUE(db->tx([](Conn& c) { return insert(c, "b"); }));
    EXPECT_EQ(settings_rows(), 1);
}

// durable_tx runs its closure at synchronous FULL (2) and puts the earlier level back on success,
// on error and on exception.
TEST_F(DbTxTest, DurableTxRestoresSynchronousOnEveryPath) {
    auto level = [&] {
        return db->with([](Conn& c) { return detail::read_synchronous(c); });
    };
    ASSERT_EQ(*level(), 1);  // NORMAL
    auto inside = db->durable_tx([](Conn& c) { return detail::read_synchronous(c); });
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, 2);  // FULL
    EXPECT_EQ(*level(), 1);

    EXPECT_FALSE(db->durable_tx([](Conn&) -> Result<void> { return unexpected(Error::invalid("x")); }));
    EXPECT_EQ(*level(), 1);
    EXPECT_THROW(db->durable_tx([](Conn&) -> Result<void> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(*level(), 1);

    // A level other than the default is what comes back.
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("PRAGMA synchronous=OFF"); }));
    EXPECT_TRUE(db->durable_tx([](Conn& c) { return insert(c, "a"); }));
    EXPECT_EQ(*level(), 0);
    EXPECT_EQ(settings_rows(), 1);
}

// The second handle waits only 20 ms for a lock. Another connection holds the write lock with
// BEGIN IMMEDIATE, so the write fails with SQLITE_BUSY.
TEST_F(DbTxTest, WriterOfAnotherConnectionMakesTxFailAfterBusyTimeout) {
    Db::Options o;
    o.busy_timeout = std::chrono::milliseconds(20);
    auto second = Db::open(dir / "state.db", o);
    ASSERT_TRUE(second);
    RawDb other(dir / "state.db");
    other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', 'x')");
    auto r = (*second)->tx([](Conn& c) { return insert(c, "a"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as_database()->code & 0xff, SQLITE_BUSY);
    // Readers are not blocked by the writer (WAL).
    auto n = (*second)->with([](Conn& c) {
        return c.query_one<std::int64_t>("SELECT count(*) FROM settings", [](const Stmt& s) { return s.int64(0); });
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, 0);
    other.exec("COMMIT");
    EXPECT_TRUE((*second)->tx([](Conn& c) { return insert(c, "a"); }));
    EXPECT_EQ(settings_rows(), 2);
}

// data_version stays the same after this handle's own commit and changes after another connection
// commits.
TEST_F(DbTxTest, DataVersionSeesOtherConnectionsCommits) {
    auto before = db->data_version();
    ASSERT_TRUE(before);
    EXPECT_TRUE(db->tx([](Conn& c) { return insert(c, "own"); }));
    EXPECT_EQ(*db->data_version(), *before);
    RawDb(dir / "state.db").exec("INSERT INTO settings (key, value) VALUES ('other', 'x')");
    EXPECT_NE(*db->data_version(), *before);
    EXPECT_TRUE(db->checkpoint());
}

// Reads one row of 100 with query_one, then runs 80 different statements. The cache holds at most
// kCacheCapacity statements, and no statement on the connection is left mid-step. That leaves no
// open reader, so the truncating checkpoint can empty the WAL to 0 bytes.
TEST_F(DbTxTest, StatementsAreResetAndCacheIsBounded) {
    ASSERT_TRUE(db->tx([](Conn& c) -> Result<void> {
        for (int i = 0; i < 100; ++i) LODRA_TRY(insert(c, std::to_string(i).c_str()));
        return {};
    }));
    db->with([](Conn& c) {
        // Read one row of many and stop: the statement must not stay mid-read.
        auto first = c.query_one<std::string>("SELECT key FROM settings ORDER BY key",
                                              [](const Stmt& s) { return s.text(0); });
        EXPECT_TRUE(first);
        for (int i = 0; i < 80; ++i) {
            EXPECT_TRUE(c.execute("SELECT " + std::to_string(i)));
        }
        EXPECT_EQ(c.cached_statements(), Conn::kCacheCapacity);
        for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st; st = sqlite3_next_stmt(c.raw(), st)) {
            EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
        }
    });
    // With no reader left, a truncating checkpoint empties the WAL.
    ASSERT_TRUE(db->checkpoint());
    EXPECT_EQ(std::filesystem::file_size(dir / "state.db-wal"), 0u);
}

// Each reader checks the stored type. int64 fails on text, text fails on an integer, and both fail
// on NULL, where opt_int64 returns an empty optional. blob_of fails when the blob is not 16 bytes.
// int_in(4, 0, 4) refuses 7 and names both the column and the value.
TEST_F(DbTxTest, ColumnReadersCheckTypes) {
    db->with([](Conn& c) {
        auto st = c.prepare("SELECT 1, 'x', x'0102', NULL, 7, '\xff'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(*st->int64(0), 1);
        EXPECT_FALSE(st->text(0));
        EXPECT_FALSE(st->int64(1));
        EXPECT_EQ(st->blob_view(2)->size(), 2u);
        EXPECT_FALSE(st->blob_of(2, 16));
        EXPECT_FALSE(st->opt_int64(3)->has_value());
        EXPECT_FALSE(st->int64(3));
        auto out = st->int_in(4, 0, 4);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "database: column 4 (7): integer 7 out of range");
        EXPECT_FALSE(st->text(5));  // not UTF-8
    });
}

}  // namespace
}  // namespace lodra::db
