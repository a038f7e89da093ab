/*
 * Times the state database on a fresh BenchDb per benchmark: bulk inserts of 100,000 item rows
 * through items::insert and, for comparison, through a hand-written prepared statement; rel_path
 * up a 20-level folder chain; and name_taken across a 10,000-child folder. Both insert cases go
 * through insert_rows, which deletes every row untimed between iterations so each iteration starts
 * from an empty items table. The other cases build their data once before the timing loop. Any
 * failure becomes an exception through check and ends the benchmark.
 */
#include "lodra/core/db/db.hpp"
#include "lodra/core/db/items.hpp"

#include "bench_db.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace lodra::db {
namespace {

// Used by both insert benchmarks and by the items-processed figure.
constexpr int kRows = 100'000;

using bench::BenchDb;
using bench::check;

// One fixed space id, with only its first byte set, shared by every row.
Uuid space_id() {
    Uuid::Bytes b{};
    b[0] = 0x42;
    return Uuid(b);
}

// Row i is named file-i.txt, with size i and mtime i microseconds past a fixed base, under parent
// 1, so e.g. row 7 is file-7.txt with size 7.
items::NewItem row(int i) {
    items::NewItem n;
    n.space_id = space_id();
    n.parent_id = ItemId(1);
    n.name = "file-" + std::to_string(i) + ".txt";
    n.kind = ItemKind::File;
    n.size = i;
    n.mtime = Timestamp(1'700'000'000'000'000 + i);
    return n;
}

// Times `insert_all(Db&)` (kRows rows), emptying the table between runs untimed.
template <class F>
void insert_rows(benchmark::State& state, F insert_all) {
    BenchDb db;
    for (auto _ : state) {
        insert_all(*db);
        state.PauseTiming();
        // Deleted outside the timed span so the next iteration inserts into an empty table again.
        check(db->with([](Conn& c) { return c.run("DELETE FROM items"); }));
        state.ResumeTiming();
    }
    // Items processed are iterations × 100,000.
    state.SetItemsProcessed(state.iterations() * kRows);
}

// 100,000 item rows in one transaction through db::items::insert (statement cache, typed binds).
void BM_InsertItems(benchmark::State& state) {
    insert_rows(state, [](Db& db) {
        check(db.tx([](Conn& c) -> Result<void> {
            for (int i = 0; i < kRows; ++i) LODRA_TRY(items::insert(c, row(i)));
            return {};
        }));
    });
}
BENCHMARK(BM_InsertItems)->Unit(benchmark::kMillisecond);

// The same rows and statement through one bare prepared statement, side by side.
void BM_InsertItemsBarePrepared(benchmark::State& state) {
    const Uuid space = space_id();
    insert_rows(state, [&](Db& db) {
        check(db.with([&](Conn& c) -> Result<void> {
            sqlite3* raw = c.raw();
            sqlite3_stmt* st = nullptr;
            // The id is computed inside the statement: one past the larger of the meta high-water
            // value and the highest item id in eviction_leases.
            sqlite3_prepare_v2(raw,
                               "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
                               "content_hash,\nversion_id, local_state) VALUES (\n"
                               "(SELECT MAX(value,COALESCE((SELECT MAX(item_id) FROM eviction_leases),0))+1\n"
                               "FROM meta WHERE key='item_id_high_water'),\n"
                               "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               -1, &st, nullptr);
            // BEGIN IMMEDIATE puts all 100,000 inserts in one write transaction, as db.tx does for
            // the other case.
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = 0; i < kRows; ++i) {
                items::NewItem n = row(i);
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so n.name may be destroyed after
                // the bind. Kind is bound as the literal 1 and local_state as 0.
                sqlite3_bind_blob(st, 1, space.bytes().data(), 16, SQLITE_TRANSIENT);
                sqlite3_bind_null(st, 2);
                sqlite3_bind_int64(st, 3, n.parent_id->value);
                sqlite3_bind_text(st, 4, n.name.data(), static_cast<int>(n.name.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 5, 1);
                sqlite3_bind_int64(st, 6, n.size);
                sqlite3_bind_int64(st, 7, n.mtime.micros());
                sqlite3_bind_null(st, 8);
                sqlite3_bind_null(st, 9);
                sqlite3_bind_int64(st, 10, 0);
                if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
                // The reset lets the same statement step again; every parameter is rebound on the
                // next pass.
                sqlite3_reset(st);
            }
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_finalize(st);
            return {};
        }));
    });
}
BENCHMARK(BM_InsertItemsBarePrepared)->Unit(benchmark::kMillisecond);

// rel_path of the deepest item of a 20-level chain.
void BM_RelPath20(benchmark::State& state) {
    BenchDb db;
    ItemId leaf = check(db->tx([](Conn& c) -> Result<ItemId> {
        // The first folder has no parent and each later one points to the one before, so leaf ends
        // as the 20th, 19 levels below the top.
        std::optional<ItemId> parent;
        ItemId id;
        for (int i = 0; i < 20; ++i) {
            items::NewItem n = row(i);
            n.parent_id = parent;
            n.kind = ItemKind::Folder;
            id = LODRA_TRY(items::insert(c, n));
            parent = id;
        }
        return id;
    }));
    for (auto _ : state) {
        std::string path = check(db->with([&](Conn& c) { return items::rel_path(c, leaf); }));
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_RelPath20)->Unit(benchmark::kMicrosecond);

// name_taken in a folder of 10,000 children, for a name no child has (every child is compared).
// Arg 0: ASCII names; arg 1: names with non-ASCII letters (the full Unicode lower-casing path).
void BM_NameTaken10k(benchmark::State& state) {
    BenchDb db;
    // Argument 0 picks the ASCII prefix, any other value the non-ASCII one.
    const bool unicode = state.range(0) != 0;
    const std::string prefix = unicode ? "\xC3\x84rger-\xCE\xA3-" : "Report-";
    check(db->tx([&](Conn& c) -> Result<void> {
        items::NewItem folder = row(0);
        folder.parent_id.reset();
        folder.kind = ItemKind::Folder;
        ItemId root = LODRA_TRY(items::insert(c, folder));
        for (int i = 0; i < 10'000; ++i) {
            items::NewItem n = row(i);
            n.parent_id = root;
            // Children end in upper-case .TXT while the wanted name ends in .txt; its missing stem
            // matches no numbered child either way.
            n.name = prefix + std::to_string(i) + ".TXT";
            LODRA_TRY(items::insert(c, n));
        }
        return {};
    }));
    const std::string wanted = prefix + "missing.txt";
    for (auto _ : state) {
        bool taken = check(db->with([&](Conn& c) { return items::name_taken(c, ItemId(1), wanted, std::nullopt); }));
        benchmark::DoNotOptimize(taken);
    }
}
// The two arguments run both name sets against the same folder shape.
BENCHMARK(BM_NameTaken10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lodra::db
