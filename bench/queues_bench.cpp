#include "lodra/core/db/queues.hpp"

#include "bench_db.hpp"
#include "db/queues_sql.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace lodra::db {
namespace {

using bench::BenchDb;
using bench::check;

constexpr std::int64_t kItems = 100'000;
const Timestamp kNow(1'000'000);

Uuid space_id() {
    Uuid::Bytes b{};
    b[0] = 0x42;
    return Uuid(b);
}

// Prints EXPLAIN QUERY PLAN of the hot reads once per run, so every run shows how they are served.
void print_plans(Conn& c) {
    std::vector<std::string_view> statements = {queues::sql::kNextUpload, queues::sql::kNextDownload,
                                                queues::sql::kNextStagedDownload};
    statements.insert(statements.end(), queues::sql::kCounts.begin(), queues::sql::kCounts.end());
    for (std::string_view s : statements) {
        std::string q = "EXPLAIN QUERY PLAN " + std::string(s);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c.raw(), q.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
        std::fprintf(stderr, "plan of: %.*s\n", static_cast<int>(s.size()), s.data());
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::fprintf(stderr, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        }
        sqlite3_finalize(st);
    }
}

// 100,000 items and `jobs` upload (content) and download jobs on the first of them, with
// half the downloads asked for by the user. `deferred` puts every job off to a later time.
std::unique_ptr<BenchDb> make_db(std::int64_t jobs, bool deferred) {
    auto db = std::make_unique<BenchDb>();
    check((*db)->tx([&](Conn& c) -> Result<void> {
        LODRA_TRY(c.run("INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
                        "VALUES (?1, 0, 's', 1, ?1, 's')",
                        space_id()));
        LODRA_TRY(c.run("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
                        "INSERT INTO items (id, space_id, parent_id, name, kind, size, local_size) "
                        "SELECT i, ?1, CASE WHEN i > 1 THEN 1 END, 'file-' || i, 1, i, i FROM k",
                        space_id(), kItems));
        const std::int64_t not_before = deferred ? kNow.micros() * 10 : 0;
        LODRA_TRY(c.run("INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) "
                        "SELECT id, 1, ?1, randomblob(16), ?3 FROM items WHERE id <= ?2",
                        space_id(), jobs, not_before));
        LODRA_TRY(c.run("INSERT INTO queue_download (item_id, priority, gen, not_before) "
                        "SELECT id, id % 2, id, ?2 FROM items WHERE id <= ?1",
                        jobs, not_before));
        return c.run("INSERT INTO meta (key, value) VALUES ('download_request_generation', ?1)", jobs);
    }));
    return db;
}

// One database per queue size, shared by the benchmarks that leave its shape unchanged.
Db& shared(std::int64_t jobs) {
    static std::map<std::int64_t, std::unique_ptr<BenchDb>> dbs;
    auto& slot = dbs[jobs];
    if (!slot) {
        slot = make_db(jobs, false);
        if (dbs.size() == 1) check((*slot)->with([](Conn& c) -> Result<void> { print_plans(c); return {}; }));
    }
    return **slot;
}

// Re-enqueue of a queued content job (the upsert's update path), one transaction each.
void BM_EnqueueUpload(benchmark::State& state) {
    const std::int64_t jobs = state.range(0);
    Db& db = shared(jobs);
    std::int64_t i = 0;
    for (auto _ : state) {
        const ItemId item(1 + i++ % jobs);
        check(db.tx([&](Conn& c) {
            return queues::enqueue_upload(c, item, queues::UploadOp::Content, space_id(), std::nullopt);
        }));
    }
}
BENCHMARK(BM_EnqueueUpload)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A download request in autocommit (its own transaction): generation, then upsert.
void BM_EnqueueDownload(benchmark::State& state) {
    const std::int64_t jobs = state.range(0);
    Db& db = shared(jobs);
    std::int64_t i = 0;
    for (auto _ : state) {
        const ItemId item(1 + i++ % jobs);
        check(db.with([&](Conn& c) { return queues::enqueue_download(c, item, queues::kPolicyPriority); }));
    }
}
BENCHMARK(BM_EnqueueDownload)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_NextUpload(benchmark::State& state) {
    Db& db = shared(state.range(0));
    for (auto _ : state) {
        auto job = check(db.with([](Conn& c) { return queues::next_upload(c, kNow, 0); }));
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_NextUpload)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_NextDownload(benchmark::State& state) {
    Db& db = shared(state.range(0));
    for (auto _ : state) {
        auto job = check(db.with([](Conn& c) { return queues::next_download(c, kNow); }));
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_NextDownload)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Every job waits for a later time: both reads walk the whole queue and find nothing.
void BM_NextWhenAllDeferred(benchmark::State& state) {
    auto db = make_db(state.range(0), true);
    for (auto _ : state) {
        auto up = check((*db)->with([](Conn& c) { return queues::next_upload(c, kNow, 0); }));
        auto down = check((*db)->with([](Conn& c) { return queues::next_download(c, kNow); }));
        benchmark::DoNotOptimize(up);
        benchmark::DoNotOptimize(down);
    }
}
BENCHMARK(BM_NextWhenAllDeferred)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Counts(benchmark::State& state) {
    Db& db = shared(state.range(0));
    for (auto _ : state) {
        auto counts = check(db.with([](Conn& c) { return queues::counts(c, kNow); }));
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_Counts)->Arg(0)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lodra::db
