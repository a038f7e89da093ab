/*
 * Tests the transfer activity store against a fixture database. It covers the cap of eight open
 * rows, cutting long paths on a UTF-8 boundary, progress that only grows and is clamped to total,
 * when a rate is shown, and snapshot ordering and caps. It also covers pruning and reading files
 * created at older schema versions. Every call passes the fixed kNow, so results never depend on
 * the wall clock.
 */
#include "lodra/core/db/activity.hpp"

#include "db_fixture.hpp"
#include "lodra/core/db/settings.hpp"

#include <gtest/gtest.h>

namespace lodra::db::activity {
namespace {

// Microseconds; heartbeats and rate samples are judged against this value.
const Timestamp kNow(1'700'000'000'000'000);

// Example: ago(31) is kNow minus 31,000,000 microseconds.
Timestamp ago(std::int64_t seconds) { return Timestamp(kNow.micros() - seconds * 1'000'000); }

class ActivityTest : public test::DbFixture {
protected:
    // Opens a row in its own transaction; the result is returned so tests can check the capacity
    // failure.
    Result<void> open_row(const std::string& id, std::int64_t item, Timestamp at = kNow, std::int64_t total = 100) {
        return db->tx([&](Conn& c) {
            return begin(c, id, ItemId(item), "name", "dir/name", Direction::Download, total, at,
                         ActivityKind::Download);
        });
    }
    TransferActivity snap(Timestamp now = kNow) {
        return ok([&](Conn& c) { return snapshot(c, now); });
    }
    std::int64_t one(const std::string& sql) { return raw().integer(sql); }
};

// The ninth open row fails and nothing is inserted. Completing item 3 frees a slot for t8.
// Abandoning t8 removes it, but abandoning the finished t3 does nothing, so eight rows remain.
// clear_active then deletes the seven open rows and keeps finished t3.
TEST_F(ActivityTest, AtMostEightOpenRows) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(open_row("t" + std::to_string(i), i));
    auto full = open_row("t8", 8);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "invalid input: transfer activity capacity exceeded");
    EXPECT_EQ(one("SELECT count(*) FROM transfer_activity"), 8);

    ok([](Conn& c) { return complete(c, ItemId(3), Direction::Download, kNow); });
    ASSERT_TRUE(open_row("t8", 8));
    ok([](Conn& c) { return abandon(c, "t8"); });
    ok([](Conn& c) { return abandon(c, "t3"); });  // finished rows are not abandoned
    EXPECT_EQ(one("SELECT count(*) FROM transfer_activity"), 8);
    ok([](Conn& c) { return clear_active(c); });
    EXPECT_EQ(one("SELECT count(*) FROM transfer_activity"), 1);
}

TEST_F(ActivityTest, PathsAreCutOnACharacterBoundary) {
    // Byte 4096 is the middle of a three-byte character.
    std::string path = std::string(4095, 'p') + "\xE2\x82\xAC" + std::string(902, 'q');
    // 4095 + 3 + 902 bytes.
    ASSERT_EQ(path.size(), 5000u);
    // Keeping the multi-byte character would pass 4096 bytes, so it is dropped whole.
    EXPECT_EQ(bounded(path), std::string(4095, 'p'));
    // An invalid byte is replaced by the replacement sequence, not kept.
    EXPECT_EQ(bounded("ok \xFF"), "ok \xEF\xBF\xBD");

    ok([&](Conn& c) -> Result<void> {
        LODRA_TRY(begin(c, "t", ItemId(1), "n", path, Direction::Upload, 1, kNow, ActivityKind::Upload));
        return record_metadata(c, ItemId(2), "n", path, std::string_view(path), Direction::Upload,
                               ActivityKind::Move, kNow);
    });
    // Both path and previous_path are stored cut to 4095 bytes; the second query reads the row
    // that record_metadata wrote.
    EXPECT_EQ(one("SELECT max(length(CAST(path AS BLOB))) FROM transfer_activity"), 4095);
    EXPECT_EQ(one("SELECT length(CAST(previous_path AS BLOB)) FROM transfer_activity WHERE kind = 4"), 4095);
}

TEST_F(ActivityTest, ProgressOnlyGrowsAndRatesShowWhileFreshAndNotPaused) {
    ASSERT_TRUE(open_row("t", 1));
    auto rate_of = [&](Timestamp now) { return snap(now).active.at(0).bytes_per_second; };
    ok([](Conn& c) -> Result<void> {
        // Progress 40 then 10 leaves 40, because progress never goes down.
        LODRA_TRY(set_progress(c, "t", 40));
        LODRA_TRY(set_progress(c, "t", 10));
        return set_rate(c, "t", 2048, kNow);
    });
    EXPECT_EQ(snap().active.at(0).done, 40);
    EXPECT_EQ(rate_of(kNow), 2048);
    // A sample is still shown exactly 3,000,000 microseconds later and hidden one microsecond
    // after that.
    EXPECT_EQ(rate_of(Timestamp(kNow.micros() + 3'000'000)), 2048);
    EXPECT_EQ(rate_of(Timestamp(kNow.micros() + 3'000'001)), std::nullopt) << "sample too old";

    // While the paused setting is on, no rate is shown.
    ok([](Conn& c) { return settings::set(c, "paused", "1"); });
    EXPECT_EQ(rate_of(kNow), std::nullopt);
    ok([](Conn& c) { return settings::set(c, "paused", "0"); });
    EXPECT_EQ(rate_of(kNow), 2048);

    ok([](Conn& c) { return set_progress(c, "t", 500); });
    TransferRecord r = snap().active.at(0);
    // 500 is clamped to total 100; a transfer with all bytes done shows no rate.
    EXPECT_EQ(r.done, 100);
    EXPECT_EQ(r.bytes_per_second, std::nullopt);
    ok([](Conn& c) { return set_rate(c, "t", 99, kNow); });  // finished bytes take no rate
    EXPECT_EQ(rate_of(kNow), std::nullopt);
}

TEST_F(ActivityTest, SnapshotShowsLiveOpenRowsThenFinishedOnesNewestFirst) {
    // Heartbeats 31 seconds old hide a row and 29 seconds old keep it; open rows are listed newest
    // start first, finished rows newest completion first.
    ASSERT_TRUE(open_row("stale", 1, ago(31)));
    ASSERT_TRUE(open_row("alive", 2, ago(29)));
    ASSERT_TRUE(open_row("newer", 3, ago(10)));
    ok([](Conn& c) -> Result<void> {
        LODRA_TRY(record_metadata(c, ItemId(4), "a", "x/a", std::nullopt, Direction::Upload, ActivityKind::Delete,
                                  ago(5)));
        LODRA_TRY(record_metadata(c, ItemId(5), "b", "x/b", "x/old", Direction::Upload, ActivityKind::Rename,
                                  ago(1)));
        return {};
    });
    TransferActivity s = snap();
    ASSERT_EQ(s.active.size(), 2u);
    EXPECT_EQ(s.active[0].id, "newer");
    EXPECT_EQ(s.active[1].id, "alive");
    ASSERT_EQ(s.recent.size(), 2u);
    EXPECT_EQ(s.recent[0].item_id, ItemId(5));
    EXPECT_EQ(s.recent[0].kind, ActivityKind::Rename);
    EXPECT_EQ(s.recent[0].previous_path, "x/old");
    EXPECT_EQ(s.recent[0].completed_at, ago(1));
    EXPECT_EQ(s.recent[1].kind, ActivityKind::Delete);

    // A heartbeat brings the stale row back.
    ok([](Conn& c) { return heartbeat(c, kNow); });
    EXPECT_EQ(snap().active.size(), 3u);

    // A kind code the reader rejects makes the whole snapshot fail instead of skipping the row.
    raw().exec("UPDATE transfer_activity SET kind = 6 WHERE id = 'newer'");
    EXPECT_FALSE(db->with([](Conn& c) { return snapshot(c, kNow); }));
}

// Rows r01 to r69 start at kNow - 1000 + i with heartbeat kNow. Rows from r10 on get completed_at
// = i, so r01 to r09 are the nine open rows and r10 to r69 the sixty finished ones.
TEST_F(ActivityTest, SnapshotAndPruneKeepTheirCaps) {
    // Rows the writers would never leave: nine fresh open rows and sixty finished ones.
    raw().exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 69) "
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, completed_at, "
        "heartbeat_at) SELECT printf('r%02d', i), i, 'n', 'p', 1, 1, " + std::to_string(kNow.micros()) +
        " - 1000 + i, CASE WHEN i > 9 THEN i END, " + std::to_string(kNow.micros()) + " FROM k");
    TransferActivity s = snap();
    ASSERT_EQ(s.active.size(), 8u);
    EXPECT_EQ(s.active.front().id, "r09");
    // Only eight open rows are listed, newest start first, so r01 with the earliest start is left
    // out.
    EXPECT_EQ(s.active.back().id, "r02") << "the earliest start is left out";
    ok([](Conn& c) { return abandon(c, "r01"); });
    s = snap();
    // Finished rows are capped at fifty, newest first: r69 down to r20.
    ASSERT_EQ(s.recent.size(), 50u);
    EXPECT_EQ(s.recent.front().id, "r69");
    EXPECT_EQ(s.recent.back().id, "r20");

    ok([](Conn& c) { return prune(c); });
    // prune keeps the fifty newest finished rows, with the oldest left having completed_at 20. It
    // leaves the eight open rows, since r01 was abandoned.
    EXPECT_EQ(one("SELECT count(*) FROM transfer_activity WHERE completed_at IS NOT NULL"), 50);
    EXPECT_EQ(one("SELECT min(completed_at) FROM transfer_activity"), 20);
    EXPECT_EQ(one("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 8);
}

// An observer may read a file an older engine left; the snapshot adapts to its columns.
class ActivitySchemaTest : public ::testing::TestWithParam<std::uint32_t> {};

// Row u is open with a fresh heartbeat, and row d is finished with direction 7. Versions from 8
// add rate columns and versions from 9 add kind and previous_path; where a column is missing the
// snapshot gives the defaults checked below.
TEST_P(ActivitySchemaTest, SnapshotReadsWhatTheFileHas) {
    const std::uint32_t version = GetParam();
    test::TempDir dir;
    test::make_at_version(dir / "state.db", version);
    {
        test::RawDb raw(dir / "state.db");
        const std::string now = std::to_string(kNow.micros());
        raw.exec("INSERT INTO transfer_activity (id, item_id, name, path, direction, done, total, started_at, "
                 "heartbeat_at) VALUES ('u', 1, 'n', 'p', 0, 5, 10, " + now + ", " + now + ")");
        raw.exec("INSERT INTO transfer_activity (id, item_id, name, path, direction, done, total, started_at, "
                 "completed_at, heartbeat_at) VALUES ('d', 2, 'n', 'p', 7, 10, 10, 1, 2, 2)");
        // Sets a rate on both rows; the finished one must still show none.
        if (version >= 8) raw.exec("UPDATE transfer_activity SET bytes_per_second = 500, sampled_at = " + now);
        if (version >= 9) raw.exec("UPDATE transfer_activity SET kind = 3, previous_path = 'old' WHERE id = 'd'");
    }
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    auto s = (*db)->with([](Conn& c) { return snapshot(c, kNow); });
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->active.size(), 1u);
    ASSERT_EQ(s->recent.size(), 1u);
    const TransferRecord& up = s->active[0];
    const TransferRecord& down = s->recent[0];
    EXPECT_EQ(up.kind, ActivityKind::Upload);
    EXPECT_EQ(up.bytes_per_second, version >= 8 ? std::optional<std::int64_t>(500) : std::nullopt);
    EXPECT_EQ(down.direction, Direction::Download) << "any non-zero direction";
    EXPECT_EQ(down.kind, version >= 9 ? ActivityKind::Rename : ActivityKind::Download);
    EXPECT_EQ(down.previous_path, version >= 9 ? std::optional<std::string>("old") : std::nullopt);
    EXPECT_EQ(down.bytes_per_second, std::nullopt) << "finished rows show no rate";
}

// Covers files without rate columns, files without kind columns, and a later schema.
INSTANTIATE_TEST_SUITE_P(Versions, ActivitySchemaTest, ::testing::Values(7u, 8u, 11u));

// A version 3 file has no activity table; the snapshot is empty rather than an error.
TEST(ActivityOldSchemaTest, NoTableMeansNoActivity) {
    test::TempDir dir;
    test::make_at_version(dir / "state.db", 3);
    auto db = Db::open(dir / "state.db", true);
    ASSERT_TRUE(db);
    auto s = (*db)->with([](Conn& c) { return snapshot(c, kNow); });
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, TransferActivity{});
}

}  // namespace
}  // namespace lodra::db::activity
