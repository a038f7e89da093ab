/*
 * Maintains the transfer_activity table that the UI reads as current and recent transfers. begin()
 * opens a row per transfer (completed_at NULL); set_progress, set_rate and heartbeat update open
 * rows; complete() and record_metadata() write finished rows and then prune the finished set;
 * abandon() and clear_active() drop open rows. snapshot() reads both groups back, building its SQL
 * from the schema version so databases without the rate, kind or previous_path columns still read.
 * An open row appears in a snapshot only while its heartbeat lies within kHeartbeatWindowMicros of
 * the given time.
 */
#include "lodra/core/db/activity.hpp"

#include "lodra/common/ids.hpp"
#include "lodra/common/unicode.hpp"

#include <fmt/format.h>

#include <limits>

namespace lodra::db::activity {
namespace {

// First schemas with the rate columns, and with kind and previous_path.
constexpr std::uint32_t kRateVersion = 8;
constexpr std::uint32_t kKindVersion = 9;

// Computes a - b, pinned to the smallest int64 when the result would fall below it, so a window
// cut-off taken near the clock's minimum does not wrap. E.g. a = min + 5 and b = 10 give min, not
// a large positive value.
std::int64_t minus_saturating(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    return a < lo + b ? lo : a - b;
}

// Parameters: ?1 heartbeat cut-off, ?2 row limit, ?3 and ?4 the rate window. Before kKindVersion
// the kind is derived from direction (0 gives 0, anything else 1) and previous_path reads as NULL.
// The pre-rate form always yields NULL yet still names ?3 and ?4, so binding four values stays
// valid for every version. A rate is shown only for an open, unfinished row sampled inside the
// window while the settings key "paused" is not '1'.
std::string snapshot_sql(std::uint32_t version) {
    const char* kind = version >= kKindVersion ? "kind" : "CASE direction WHEN 0 THEN 0 ELSE 1 END";
    const char* previous = version >= kKindVersion ? "previous_path" : "NULL";
    const char* rate = version >= kRateVersion
                           ? "CASE WHEN completed_at IS NULL AND done<total AND sampled_at BETWEEN ?3 AND ?4\n"
                             "AND NOT EXISTS(SELECT 1 FROM settings WHERE key='paused' AND value='1')\n"
                             "THEN bytes_per_second END"
                           : "CASE WHEN ?3<=?4 THEN NULL END";
    // Open rows sort first, because the false of "completed_at IS NOT NULL" orders before true;
    // within each group the newest completion or start time comes first, with id breaking ties.
    return fmt::format(
        "SELECT id,item_id,name,path,direction,{},{},done,total,started_at,completed_at,{}\n"
        "FROM transfer_activity WHERE completed_at IS NOT NULL OR heartbeat_at>=?1\n"
        "ORDER BY completed_at IS NOT NULL,COALESCE(completed_at,started_at) DESC,id DESC LIMIT ?2",
        kind, previous, rate);
}

// Column positions follow snapshot_sql. A direction of 0 is Upload and any other value Download;
// kind is range-checked to 0..5 before the cast.
Result<TransferRecord> decode(const Stmt& s) {
    TransferRecord r;
    r.id = LODRA_TRY(s.text(0));
    r.item_id = ItemId(LODRA_TRY(s.int64(1)));
    r.name = LODRA_TRY(s.text(2));
    r.path = LODRA_TRY(s.text(3));
    r.direction = LODRA_TRY(s.int64(4)) == 0 ? Direction::Upload : Direction::Download;
    r.kind = static_cast<ActivityKind>(LODRA_TRY(s.int_in(5, 0, 5)));
    r.previous_path = LODRA_TRY(s.opt_text(6));
    r.done = LODRA_TRY(s.int64(7));
    r.total = LODRA_TRY(s.int64(8));
    r.started_at = Timestamp(LODRA_TRY(s.int64(9)));
    std::optional<std::int64_t> completed = LODRA_TRY(s.opt_int64(10));
    if (completed) r.completed_at = Timestamp(*completed);
    r.bytes_per_second = LODRA_TRY(s.opt_int64(11));
    return r;
}

}  // namespace

// Replaces invalid UTF-8 first, then keeps the prefix that truncate_utf8 allows within
// kMaxPathBytes.
std::string bounded(std::string_view text) {
    std::string out = unicode::to_valid_utf8(text);
    out.resize(unicode::truncate_utf8(out, kMaxPathBytes).size());
    return out;
}

Result<void> begin(Conn& c, std::string_view id, ItemId item, std::string_view name, std::string_view path,
                   Direction direction, std::int64_t total, Timestamp now, ActivityKind kind) {
    // The cap counts every open row, stale heartbeats included, so rows left behind keep counting
    // until clear_active() removes them.
    std::int64_t open = LODRA_TRY(c.query_row<std::int64_t>(
        "SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL", int_column));
    if (open >= kMaxOpen) return unexpected(Error::invalid("transfer activity capacity exceeded"));
    // The id is rejected when not valid UTF-8, whereas name and path are repaired instead.
    LODRA_TRY(require_utf8(id, "transfer id"));
    std::uint32_t version = LODRA_TRY(schema_version(c));
    const std::string shown_name = unicode::to_valid_utf8(name);
    const std::string shown_path = bounded(path);
    const auto dir = static_cast<std::int64_t>(direction);
    // Older schemas have no kind column, so the row is written without it; snapshot then derives
    // kind from direction. ?7 fills both started_at and heartbeat_at.
    if (version < kKindVersion) {
        return c.run(
            "INSERT INTO transfer_activity(id,item_id,name,path,direction,total,started_at,heartbeat_at)\n"
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?7)",
            id, item, shown_name, shown_path, dir, total, now);
    }
    return c.run(
        "INSERT INTO transfer_activity(id,item_id,name,path,direction,total,started_at,heartbeat_at,kind)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?7,?8)",
        id, item, shown_name, shown_path, dir, total, now, static_cast<std::int64_t>(kind));
}

// done only grows and never exceeds total. E.g. total 100 and done 40: a report of 30 keeps 40;
// 150 sets 100 and clears the rate. Completed rows are untouched.
Result<void> set_progress(Conn& c, std::string_view id, std::int64_t done) {
    return c.run(
        "UPDATE transfer_activity SET done=MIN(total,MAX(done,?2)),\n"
        "bytes_per_second=CASE WHEN ?2>=total THEN NULL ELSE bytes_per_second END\n"
        "WHERE id=?1 AND completed_at IS NULL",
        id, done);
}

// sampled_at lets snapshot hide rates older than kRateWindowMicros; rows already at total keep no
// rate.
Result<void> set_rate(Conn& c, std::string_view id, std::optional<std::int64_t> rate, Timestamp now) {
    return c.run(
        "UPDATE transfer_activity SET bytes_per_second=?2,sampled_at=?3\n"
        "WHERE id=?1 AND completed_at IS NULL AND done<total",
        id, rate, now);
}

// Refreshes every open row in one statement; open rows whose heartbeat stops being refreshed drop
// out of snapshots once it is older than the window.
Result<void> heartbeat(Conn& c, Timestamp now) {
    return c.run("UPDATE transfer_activity SET heartbeat_at=?1 WHERE completed_at IS NULL", now);
}

// Matches by item and direction, not by transfer id, so every open row for that pair finishes with
// done set to total.
Result<void> complete(Conn& c, ItemId item, Direction direction, Timestamp now) {
    LODRA_TRY(c.run(
        "UPDATE transfer_activity SET done=total,completed_at=?3,bytes_per_second=NULL\n"
        "WHERE item_id=?1 AND direction=?2 AND completed_at IS NULL",
        item, static_cast<std::int64_t>(direction), now));
    return prune(c);
}

// Only an open row is removed; a completed row with the same id stays.
Result<void> abandon(Conn& c, std::string_view id) {
    return c.run("DELETE FROM transfer_activity WHERE id=?1 AND completed_at IS NULL", id);
}

// Writes a row that is finished on arrival: a fresh id, 0 of 0 bytes, and started, completed and
// heartbeat all at now.
Result<void> record_metadata(Conn& c, ItemId item, std::string_view name, std::string_view path,
                             std::optional<std::string_view> previous_path, Direction direction, ActivityKind kind,
                             Timestamp now) {
    std::optional<std::string> previous;
    if (previous_path) previous = bounded(*previous_path);
    LODRA_TRY(c.run(
        "INSERT INTO transfer_activity\n"
        "(id,item_id,name,path,direction,done,total,started_at,completed_at,heartbeat_at,kind,previous_path)\n"
        "VALUES (?1,?2,?3,?4,?5,0,0,?6,?6,?6,?7,?8)",
        ids::new_id().to_string(), item, unicode::to_valid_utf8(name), bounded(path),
        static_cast<std::int64_t>(direction), now, static_cast<std::int64_t>(kind), previous));
    return prune(c);
}

// Keeps the kKeptFinished newest completed rows by completed_at and id; open rows are never
// deleted here.
Result<void> prune(Conn& c) {
    return c.run(
        "DELETE FROM transfer_activity WHERE completed_at IS NOT NULL AND id NOT IN\n"
        "(SELECT id FROM transfer_activity WHERE completed_at IS NOT NULL\n"
        "ORDER BY completed_at DESC,id DESC LIMIT ?1)",
        kKeptFinished);
}

Result<void> clear_active(Conn& c) { return c.run("DELETE FROM transfer_activity WHERE completed_at IS NULL"); }

// A database without the table yields an empty result instead of an error.
Result<TransferActivity> snapshot(Conn& c, Timestamp now) {
    TransferActivity out;
    bool table = LODRA_TRY(c.query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master\nWHERE type='table' AND name='transfer_activity')",
        bool_column));
    if (!table) return out;
    std::uint32_t version = LODRA_TRY(schema_version(c));
    Result<Stmt> st = c.prepare(snapshot_sql(version));
    if (!st) return unexpected(std::move(st).error());
    // Bind order matches ?1 to ?4 in snapshot_sql.
    st->bind_all(Timestamp(minus_saturating(now.micros(), kHeartbeatWindowMicros)), kMaxOpen + kKeptFinished,
                 Timestamp(minus_saturating(now.micros(), kRateWindowMicros)), now);
    for (;;) {
        bool row = LODRA_TRY(st->step());
        if (!row) return out;
        TransferRecord r = LODRA_TRY(decode(*st));
        auto& group = r.completed_at ? out.recent : out.active;
        const std::int64_t cap = r.completed_at ? kKeptFinished : kMaxOpen;
        // Each group is capped on its own, since the single LIMIT is shared: with 3 active rows,
        // recent still fills up to kKeptFinished.
        if (static_cast<std::int64_t>(group.size()) < cap) group.push_back(std::move(r));
    }
}

}  // namespace lodra::db::activity
