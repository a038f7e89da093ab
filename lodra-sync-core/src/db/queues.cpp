/*
 * Keeps the engine's durable work lists in SQLite: an upload queue keyed by item and operation, a
 * download queue keyed by item, and a capped list of sync conflicts. Enqueue calls upsert a row
 * and stamp it with a fresh token (an idempotency key for uploads, a generation for downloads).
 * The next_* readers hand out the due job together with that token, and every finish, fail or
 * defer call matches on it. A runner whose job was re-enqueued meanwhile therefore changes
 * nothing. Counts, due times and the last persistent error are read across both queues for status
 * reporting.
 */
#include "lodra/core/db/queues.hpp"

#include "lodra/common/ids.hpp"
#include "lodra/common/unicode.hpp"
#include "lodra/core/db/items.hpp"
#include "queues_sql.hpp"

#include <limits>

namespace lodra::db::queues {
namespace {

// Upper bound used to clamp attempt counts read from the database into a 32-bit field.
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// First schema with conflicts.copy_item_id.
constexpr std::uint32_t kCopyItemVersion = 10;

// Failed attempts beyond 32 bits read as the largest count rather than failing the job.
Result<std::uint32_t> attempts_at(const Stmt& s, int col) {
    // A negative stored count also maps to kMaxU32, so a damaged value still looks exhausted
    // rather than fresh.
    std::int64_t v = LODRA_TRY(s.int64(col));
    return static_cast<std::uint32_t>(v < 0 || v > kMaxU32 ? kMaxU32 : v);
}

// True when the query yields any row; the selected value itself is ignored.
Result<bool> exists(Conn& c, std::string_view sql, const auto&... args) {
    std::optional<bool> v = LODRA_TRY(c.query_one<bool>(sql, bool_column, args...));
    return v.has_value();
}

// Outside text is stored well formed and cut on a character boundary.
std::string stored_message(std::string_view message) {
    // Invalid byte sequences are repaired first, so truncation works on well formed text; a
    // message already within kMaxErrorBytes comes back whole.
    std::string text = unicode::to_valid_utf8(message);
    text.resize(unicode::truncate_utf8(text, kMaxErrorBytes).size());
    return text;
}

// Column order follows the select list of sql::kNextUpload: id, item_id, op, space_id, node_id,
// idem_key, attempts, previous_path.
Result<UploadJob> decode_upload(const Stmt& s) {
    UploadJob j;
    // The op is read and range-checked before any other field, so a bad row fails with a column
    // error rather than producing an UploadOp outside the enum.
    std::int64_t op = LODRA_TRY(s.int64(2));
    j.id = LODRA_TRY(s.int64(0));
    j.item_id = ItemId(LODRA_TRY(s.int64(1)));
    if (op < 1 || op > 4) return unexpected(s.column_error(2, "upload op out of range"));
    j.op = static_cast<UploadOp>(op);
    j.space_id = LODRA_TRY(s.uuid(3));
    j.node_id = LODRA_TRY(s.opt_uuid(4));
    j.idem_key = LODRA_TRY(s.uuid(5));
    j.attempts = LODRA_TRY(attempts_at(s, 6));
    j.previous_path = LODRA_TRY(s.opt_text(7));
    return j;
}

// Columns follow sql::kNextDownload: item_id, priority, attempts, gen.
Result<DownloadJob> decode_download(const Stmt& s) {
    DownloadJob j;
    j.item_id = ItemId(LODRA_TRY(s.int64(0)));
    std::int64_t priority = LODRA_TRY(s.int64(1));
    // A priority outside 0..255 cannot fit the 8-bit field, so it falls back to kPolicyPriority
    // instead of wrapping; for example, 300 reads as kPolicyPriority, not 44.
    j.priority = priority < 0 || priority > 255 ? kPolicyPriority : static_cast<std::uint8_t>(priority);
    j.attempts = LODRA_TRY(attempts_at(s, 2));
    j.gen = LODRA_TRY(s.int64(3));
    return j;
}

// There is one row per (item_id, op). Re-enqueueing the same pair resets its retry state rather
// than adding a second job.
Result<void> upsert_upload(Conn& c, ItemId item, UploadOp op, const Uuid& space_id,
                           const std::optional<Uuid>& node_id, Timestamp not_before,
                           const std::optional<std::string_view>& previous_path) {
    // Only a present previous path is validated; the plain enqueue calls pass nullopt and never
    // reach this check.
    if (previous_path) LODRA_TRY(require_utf8(*previous_path, "previous path"));
    // A fresh key per enqueue: a runner holding the old one can no longer finish or reschedule.
    const Uuid key = ids::new_id();
    // On conflict, a null new node_id keeps the stored one. previous_path keeps the first one
    // stored: a move from a to b and then from b to c, both queued before the job runs, still
    // records a.
    return c.run(
        "INSERT INTO queue_upload (item_id, op, space_id, node_id, idem_key, not_before, previous_path) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (item_id, op) DO UPDATE SET idem_key = excluded.idem_key, "
        "attempts = 0, not_before = excluded.not_before, last_error = NULL, "
        "node_id = coalesce(excluded.node_id, node_id), previous_path = coalesce(previous_path, "
        "excluded.previous_path)",
        item, static_cast<std::int64_t>(op), space_id, node_id, key, not_before, previous_path);
}

// The last component of a stored relative path, when it names something.
std::optional<std::string_view> last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes were already stripped, so for "docs/a.txt/" this finds the slash before
    // "a.txt"; for "/" the path is empty and no name results.
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Names that do not stand for a single entry ("." and "..") are not usable as item names, so
    // no lookup is attempted for them.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace

// ---- upload queue

Result<void> enqueue_upload(Conn& c, ItemId item, UploadOp op, const Uuid& space_id,
                            const std::optional<Uuid>& node_id) {
    // A not_before of 0 makes the job due at once, since kNextUpload selects rows with not_before
    // <= now.
    return upsert_upload(c, item, op, space_id, node_id, Timestamp(0), std::nullopt);
}

// Same upsert but held back until not_before; re-enqueueing an existing job also moves its due
// time to this value.
Result<void> enqueue_upload_at(Conn& c, ItemId item, UploadOp op, const Uuid& space_id,
                               const std::optional<Uuid>& node_id, Timestamp not_before) {
    return upsert_upload(c, item, op, space_id, node_id, not_before, std::nullopt);
}

// The only enqueue path that records a previous path. Thanks to the upsert it only sets
// previous_path when none is stored yet.
Result<void> enqueue_move(Conn& c, ItemId item, const Uuid& space_id, const std::optional<Uuid>& node_id,
                          std::string_view previous_path) {
    return upsert_upload(c, item, UploadOp::Move, space_id, node_id, Timestamp(0), previous_path);
}

// after is an exclusive lower bound on queue id, so a caller can walk the due jobs in id order by
// passing the last id it saw. Jobs in a space with upload_block set are skipped unless their op is
// 3 or 4.
Result<std::optional<UploadJob>> next_upload(Conn& c, Timestamp now, std::int64_t after) {
    return c.query_one<UploadJob>(sql::kNextUpload, decode_upload, now, after);
}

Result<bool> has_upload(Conn& c, ItemId item, UploadOp op) {
    return exists(c, "SELECT 1 FROM queue_upload WHERE item_id = ?1 AND op = ?2", item,
                  static_cast<std::int64_t>(op));
}

// False once the job was finished, cancelled or re-enqueued with a new idem_key; a runner can
// check this before doing visible work.
Result<bool> is_current(Conn& c, const UploadJob& job) {
    return exists(c, "SELECT 1 FROM queue_upload WHERE id=?1 AND idem_key=?2", job.id, job.idem_key);
}

// Matching on idem_key means a stale runner deletes nothing if the job was re-enqueued while it
// ran.
Result<void> finish_upload(Conn& c, const UploadJob& job) {
    return c.run("DELETE FROM queue_upload WHERE id = ?1 AND idem_key = ?2", job.id, job.idem_key);
}

// The error text goes through stored_message, so it is valid UTF-8 and at most kMaxErrorBytes
// long. A stale idem_key updates no row.
Result<void> fail_upload(Conn& c, const UploadJob& job, std::string_view message, Timestamp not_before) {
    return c.run(
        "UPDATE queue_upload SET attempts = attempts + 1, not_before = ?2, last_error = ?3 "
        "WHERE id = ?1 AND idem_key = ?4",
        job.id, not_before, stored_message(message), job.idem_key);
}

// Unlike fail_upload, this leaves attempts and last_error untouched.
Result<void> defer_upload(Conn& c, const UploadJob& job, Timestamp not_before) {
    return c.run("UPDATE queue_upload SET not_before = ?2 WHERE id = ?1 AND idem_key = ?3", job.id, not_before,
                 job.idem_key);
}

// Without an op, every queued operation for the item is removed; neither form checks an idem_key.
Result<void> cancel_uploads(Conn& c, ItemId item, std::optional<UploadOp> op) {
    if (op) {
        return c.run("DELETE FROM queue_upload WHERE item_id = ?1 AND op = ?2", item, static_cast<std::int64_t>(*op));
    }
    return c.run("DELETE FROM queue_upload WHERE item_id = ?1", item);
}

Result<void> cancel_space_uploads(Conn& c, const Uuid& space_id) {
    return c.run("DELETE FROM queue_upload WHERE space_id = ?1", space_id);
}

// ---- download queue

Result<std::int64_t> initialize_download_generation(Conn& c) {
    // The outer max(0, ...) means an empty queue or only negative generations seed the counter
    // with 0.
    std::int64_t queued =
        LODRA_TRY(c.query_row<std::int64_t>("SELECT max(0,coalesce(max(gen),0)) FROM queue_download", int_column));
    // Never moves the counter back, and leaves a damaged value alone (no row comes back).
    return c.query_row<std::int64_t>(
        "INSERT INTO meta(key,value)\n"
        "SELECT 'download_request_generation',?1 WHERE ?1>=0 AND ?1<9223372036854775807\n"
        "ON CONFLICT(key) DO UPDATE SET value=max(meta.value,excluded.value)\n"
        "WHERE typeof(meta.value)='integer' AND meta.value>=0 AND meta.value<9223372036854775807\n"
        "RETURNING value",
        int_column, queued);
}

Result<void> enqueue_download(Conn& c, ItemId item, std::uint8_t priority) {
    // Reads the next generation and writes the job as one unit, so two requests for the same item
    // cannot end up sharing a generation.
    auto request = [&](Conn& conn) -> Result<void> {
        bool seeded =
            LODRA_TRY(conn.query_row<bool>(
                "SELECT EXISTS(SELECT 1 FROM meta WHERE key='download_request_generation')", bool_column));
        // Seeding happens lazily on first use. The counter then starts at or above every
        // generation already queued, so a new job's gen never repeats an older one.
        if (!seeded) LODRA_TRY(initialize_download_generation(conn));
        // The update touches no row when the stored counter is not a non-negative integer below
        // the int64 maximum, so a damaged or exhausted counter is never incremented.
        std::int64_t gen = LODRA_TRY(conn.query_row<std::int64_t>(
            "UPDATE meta SET value=value+1 WHERE key='download_request_generation'\n"
            "AND typeof(value)='integer' AND value>=0 AND value<9223372036854775807\n"
            "RETURNING value",
            int_column));
        // On conflict the smaller priority wins, since kNextDownload takes the lowest value first:
        // a job queued at 5 and then requested at 2 becomes 2, and a later request at 7 leaves it
        // at 2. The new gen voids any runner holding the old one.
        return conn.run(
            "INSERT INTO queue_download (item_id, priority, gen) VALUES (?1, ?2, ?3) ON CONFLICT (item_id) DO UPDATE "
            "SET priority = min(priority, excluded.priority), attempts = 0, not_before = 0, last_error = NULL, "
            "gen = excluded.gen",
            item, static_cast<std::int64_t>(priority), gen);
    };
    // The counter and the job move together; inside the caller's transaction that is theirs.
    if (c.autocommit()) return detail::run_tx(c, request);
    return request(c);
}

Result<std::optional<DownloadJob>> next_download(Conn& c, Timestamp now) {
    // Due jobs come out ordered by ascending priority, then by item_id.
    return c.query_one<DownloadJob>(sql::kNextDownload, decode_download, now);
}

Result<std::optional<DownloadJob>> next_staged_download(Conn& c, Timestamp now) {
    // Only priority-0 jobs that also have a row in staged are considered.
    return c.query_one<DownloadJob>(
        sql::kNextStagedDownload,
        [](const Stmt& s) -> Result<DownloadJob> {
            DownloadJob j;
            j.item_id = ItemId(LODRA_TRY(s.int64(0)));
            // The priority column is not selected here, so the job reports kUserPriority instead
            // of reading it from the row.
            j.priority = kUserPriority;
            j.attempts = LODRA_TRY(attempts_at(s, 1));
            j.gen = LODRA_TRY(s.int64(2));
            return j;
        },
        now);
}

Result<bool> has_download(Conn& c, ItemId item) {
    return exists(c, "SELECT 1 FROM queue_download WHERE item_id = ?1", item);
}

Result<bool> download_current(Conn& c, ItemId item, std::int64_t gen) {
    return exists(c, "SELECT 1 FROM queue_download WHERE item_id=?1 AND gen=?2", item, gen);
}

// Unconditional: the item's job is removed whatever generation it carries.
Result<void> finish_download(Conn& c, ItemId item) {
    return c.run("DELETE FROM queue_download WHERE item_id = ?1", item);
}

// Returns false when the job was re-requested (new gen) or already removed, so the caller can tell
// whether its result was the one being waited for.
Result<bool> finish_download_gen(Conn& c, ItemId item, std::int64_t gen) {
    std::int64_t n = LODRA_TRY(c.execute("DELETE FROM queue_download WHERE item_id = ?1 AND gen = ?2", item, gen));
    return n > 0;
}

// Like fail_upload, but keyed by item and generation; a stale generation changes nothing.
Result<void> fail_download(Conn& c, const DownloadJob& job, std::string_view message, Timestamp not_before) {
    return c.run(
        "UPDATE queue_download SET attempts = attempts + 1, not_before = ?2, last_error = ?3 "
        "WHERE item_id = ?1 AND gen = ?4",
        job.item_id, not_before, stored_message(message), job.gen);
}

Result<void> defer_download(Conn& c, const DownloadJob& job, Timestamp not_before) {
    return c.run("UPDATE queue_download SET not_before=?2 WHERE item_id=?1 AND gen=?3", job.item_id, not_before,
                 job.gen);
}

// ---- both queues

Result<void> retry_all_now(Conn& c) {
    // Only rows that are actually delayed are written. Attempts and last_error are kept, so a job
    // already past five attempts still shows in last_error until it succeeds or is re-enqueued.
    LODRA_TRY(c.run("UPDATE queue_upload SET not_before = 0 WHERE not_before > 0"));
    return c.run("UPDATE queue_download SET not_before = 0 WHERE not_before > 0");
}

Result<bool> any_due(Conn& c, Timestamp now) {
    // An after of 0 starts the upload scan from the first id, so the same space-block filter as
    // next_upload applies here.
    std::optional<UploadJob> up = LODRA_TRY(next_upload(c, now, 0));
    if (up) return true;
    std::optional<DownloadJob> down = LODRA_TRY(next_download(c, now));
    return down.has_value();
}

Result<QueueCounts> counts(Conn& c, Timestamp now) {
    struct Pair {
        std::int64_t count;
        std::int64_t bytes;
    };
    auto pair = [](const Stmt& s) -> Result<Pair> {
        std::int64_t n = LODRA_TRY(s.int64(0));
        std::int64_t bytes = LODRA_TRY(s.int64(1));
        return Pair{n, bytes};
    };
    QueueCounts out;
    // The upload byte total counts only op 1, using the item's local_size. A queued row whose item
    // is gone still counts as a job but adds 0 bytes.
    Pair up = LODRA_TRY(c.query_row<Pair>(sql::kCounts[0], pair));
    // Downloads are sized by the item's size column; the coalesce yields 0 for an empty queue or
    // when no queued item exists.
    Pair down = LODRA_TRY(c.query_row<Pair>(sql::kCounts[1], pair));
    out.uploads_pending = up.count;
    out.upload_bytes_pending = up.bytes;
    out.downloads_pending = down.count;
    out.download_bytes_pending = down.bytes;
    out.conflicts = LODRA_TRY(c.query_row<std::int64_t>(sql::kCounts[2], int_column));
    // The minimum of the two per-queue minima of not_before strictly after now. It is null when
    // nothing is scheduled for later, so next_due stays unset.
    std::optional<std::int64_t> due = LODRA_TRY(c.query_row<std::optional<std::int64_t>>(
        sql::kCounts[3], [](const Stmt& s) { return s.opt_int64(0); }, now));
    if (due) out.next_due = Timestamp(*due);
    return out;
}

Result<std::optional<std::string>> last_error(Conn& c) {
    // Only failures with at least five attempts are reported. Any one matching message is
    // returned, and nullopt when there is none.
    return c.query_one<std::string>(
        "SELECT last_error FROM queue_upload WHERE last_error IS NOT NULL AND attempts >= 5 UNION ALL "
        "SELECT last_error FROM queue_download WHERE last_error IS NOT NULL AND attempts >= 5 LIMIT 1",
        [](const Stmt& s) { return s.text(0); });
}

// ---- conflicts

Result<std::int64_t> add_conflict(Conn& c, std::optional<ItemId> item, ConflictKind kind,
                                  const std::filesystem::path& original_path, const std::filesystem::path& copy_path,
                                  Timestamp created_at) {
    // Native paths are converted to valid UTF-8 text before storage; a path with invalid bytes is
    // stored in repaired form.
    LODRA_TRY(c.run(
        "INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        item, static_cast<std::int64_t>(kind), unicode::to_valid_utf8(original_path.native()),
        unicode::to_valid_utf8(copy_path.native()), created_at));
    // The id is read right after the insert, before the prune that follows.
    const std::int64_t id = c.last_insert_rowid();
    // Keeps the newest kKeptConflicts ids, resolved or not. For example, with a limit of 100 and a
    // newest id of 250, ids up to 150 are deleted.
    LODRA_TRY(c.run("DELETE FROM conflicts WHERE id <= (SELECT max(id) FROM conflicts) - ?1", kKeptConflicts));
    return id;
}

Result<std::vector<ConflictInfo>> conflicts(Conn& c, std::int64_t limit) {
    struct Row {
        ConflictInfo info;
        std::optional<ItemId> copy_item;
    };
    // An observer may read a file the engine has not migrated yet: before `copy_item_id`
    // exists no copy is linked, and an adopted one is shown but cannot be stored.
    const bool links = LODRA_TRY(schema_version(c)) >= kCopyItemVersion;
    std::vector<Row> rows = LODRA_TRY(c.query_all<Row>(
        links ? "SELECT id, item_id, kind, original_path, copy_path, created_at, copy_item_id FROM conflicts "
                "WHERE resolved = 0 ORDER BY id DESC LIMIT ?1"
              : "SELECT id, item_id, kind, original_path, copy_path, created_at, NULL FROM conflicts "
                "WHERE resolved = 0 ORDER BY id DESC LIMIT ?1",
        [](const Stmt& s) -> Result<Row> {
            Row r;
            r.info.id = LODRA_TRY(s.int64(0));
            r.info.item_id = LODRA_TRY(s.opt_item_id(1));
            // Rejects a kind outside 0..2 as a column error instead of casting an unknown value.
            r.info.kind = static_cast<ConflictKind>(LODRA_TRY(s.int_in(2, 0, 2)));
            r.info.original_path = LODRA_TRY(s.text(3));
            r.info.copy_path = LODRA_TRY(s.text(4));
            // A stored time out of Timestamp's range is clamped rather than failing the whole
            // list.
            r.info.created_at = Timestamp::clamp(LODRA_TRY(s.int64(5)));
            r.copy_item = LODRA_TRY(s.opt_item_id(6));
            return r;
        },
        limit));

    std::vector<ConflictInfo> out;
    out.reserve(rows.size());
    for (Row& r : rows) {
        // The items may have moved since: show where they are now when that can be told.
        if (r.info.item_id) {
            // A failed path lookup is ignored and the stored path is shown as-is.
            if (Result<std::string> p = items::rel_path(c, *r.info.item_id)) r.info.original_path = std::move(*p);
        }
        if (!r.copy_item) {
            const std::string stored = r.info.copy_path.native();
            if (std::optional<std::string_view> name = last_component(stored)) {
                // LIMIT 2 is enough to tell one match from several. Only a unique name is adopted,
                // since two items named "a.txt" could be either copy.
                std::vector<std::int64_t> ids = LODRA_TRY(
                    c.query_all<std::int64_t>("SELECT id FROM items WHERE name = ?1 LIMIT 2", int_column, *name));
                if (ids.size() == 1) {
                    // The link is written back only when the column exists; otherwise it lives
                    // only in this result.
                    if (links) LODRA_TRY(set_conflict_copy(c, r.info.id, ItemId(ids.front())));
                    r.copy_item = ItemId(ids.front());
                }
            }
        }
        if (r.copy_item) {
            // The copy path is rewritten only for a linked copy.
            if (Result<std::string> p = items::rel_path(c, *r.copy_item)) r.info.copy_path = std::move(*p);
        }
        out.push_back(std::move(r.info));
    }
    return out;
}

Result<void> resolve_conflict(Conn& c, std::int64_t id) {
    // The row stays in the table and is only removed by the pruning in add_conflict.
    return c.run("UPDATE conflicts SET resolved = 1 WHERE id = ?1", id);
}

Result<void> set_conflict_copy(Conn& c, std::int64_t id, ItemId copy_item) {
    return c.run("UPDATE conflicts SET copy_item_id = ?2 WHERE id = ?1", id, copy_item);
}

}  // namespace lodra::db::queues
