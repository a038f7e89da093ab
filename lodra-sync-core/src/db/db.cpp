/*
 * Wraps SQLite for the core. Conn owns a sqlite3 handle and an LRU cache of prepared statements
 * keyed by SQL text; prepare() lends one to a Stmt, whose destructor resets it and hands it back.
 * Bind failures are held in the Stmt and surface at the first step, and column readers check the
 * stored type strictly, reporting a database error instead of converting. The guards in detail
 * roll back or restore settings from destructors, and Db::open builds and configures a connection
 * whose later uses go through Db's mutex.
 */
#include "lodra/core/db/db.hpp"

#include "lodra/common/log.hpp"
#include "lodra/common/unicode.hpp"
#include "schema.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace lodra::db {
namespace {

// Any other code, SQLITE_NULL included, reads as "null" in messages.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "integer";
        case SQLITE_FLOAT: return "real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "blob";
        default: return "null";
    }
}

// Closes a connection that never became a Db.
struct RawCloser {
    // Used on the open-failure path, where SQLite may still return a handle that must be closed.
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), sql_(std::move(o.sql_)), raw_(std::exchange(o.raw_, nullptr)), bind_rc_(o.bind_rc_) {}

// A moved-from Stmt has a null raw_ and returns nothing. Resetting and clearing bindings gives the
// next user of this SQL text a clean statement.
Stmt::~Stmt() {
    if (!raw_) return;
    sqlite3_reset(raw_);
    sqlite3_clear_bindings(raw_);
    conn_->give_back(std::move(sql_), raw_);
}

void Stmt::record(int rc) {
    // Only the first bind failure is kept; later binds still run, and step() reports it.
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::bind(int index, std::nullopt_t) {
    record(sqlite3_bind_null(raw_, index));
    return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    record(sqlite3_bind_int64(raw_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text need not outlive the call.
    record(sqlite3_bind_text64(raw_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, Blob blob) {
    // A zero-length blob must still bind as a BLOB, not NULL: give SQLite a valid pointer.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    record(sqlite3_bind_blob64(raw_, index, data, blob.size(), SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Stmt::step() {
    // A pending bind error is reported without stepping.
    if (bind_rc_ != SQLITE_OK) return unexpected(conn_->last_error(bind_rc_));
    int rc = sqlite3_step(raw_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return unexpected(conn_->last_error(rc));
}

// Steps through and discards any rows, then returns the connection's change count from the latest
// INSERT, UPDATE or DELETE.
Result<std::int64_t> Stmt::run() {
    for (;;) {
        Result<bool> row = step();
        if (!row) return unexpected(std::move(row).error());
        if (!*row) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(conn_->raw()));
}

Error Stmt::column_error(int col, std::string_view what) const {
    const char* name = sqlite3_column_name(raw_, col);
    // Errors carry SQLITE_MISMATCH with the column's index and name.
    return Error::database(DbError{SQLITE_MISMATCH, fmt::format("column {} ({}): {}", col, name ? name : "?", what)});
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(raw_, col) == SQLITE_NULL; }

Result<std::int64_t> Stmt::int64(int col) const {
    int type = sqlite3_column_type(raw_, col);
    // No type coercion: a REAL, or TEXT holding digits, fails instead of converting.
    if (type != SQLITE_INTEGER) {
        return unexpected(column_error(col, fmt::format("expected integer, found {}", type_name(type))));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(raw_, col));
}

Result<std::optional<std::int64_t>> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    Result<std::int64_t> v = int64(col);
    if (!v) return unexpected(std::move(v).error());
    return std::optional<std::int64_t>(*v);
}

Result<std::int64_t> Stmt::int_in(int col, std::int64_t lo, std::int64_t hi) const {
    Result<std::int64_t> v = int64(col);
    if (!v) return v;
    // Both bounds are inclusive.
    if (*v < lo || *v > hi) return unexpected(column_error(col, fmt::format("integer {} out of range", *v)));
    return v;
}

Result<std::string> Stmt::text(int col) const {
    int type = sqlite3_column_type(raw_, col);
    if (type != SQLITE_TEXT) {
        return unexpected(column_error(col, fmt::format("expected text, found {}", type_name(type))));
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw_, col));
    // A null pointer is read as empty text; the length comes from sqlite3_column_bytes.
    std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw_, col)));
    // Invalid UTF-8 is rejected, not repaired.
    if (!unicode::is_valid_utf8(s)) return unexpected(column_error(col, "text is not valid UTF-8"));
    return std::string(s);
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    Result<std::string> v = text(col);
    if (!v) return unexpected(std::move(v).error());
    return std::optional<std::string>(std::move(*v));
}

Result<Blob> Stmt::blob_view(int col) const {
    int type = sqlite3_column_type(raw_, col);
    if (type != SQLITE_BLOB) {
        return unexpected(column_error(col, fmt::format("expected blob, found {}", type_name(type))));
    }
    // The returned view points into SQLite's buffer and is only usable until the statement steps
    // or resets; blob() copies it.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw_, col));
    return Blob(p, static_cast<std::size_t>(sqlite3_column_bytes(raw_, col)));
}

Result<std::vector<std::uint8_t>> Stmt::blob(int col) const {
    Result<Blob> v = blob_view(col);
    if (!v) return unexpected(std::move(v).error());
    return std::vector<std::uint8_t>(v->begin(), v->end());
}

Result<Blob> Stmt::blob_of(int col, std::size_t n) const {
    Result<Blob> v = blob_view(col);
    if (!v) return v;
    // The size must match exactly; shorter and longer blobs both fail.
    if (v->size() != n) {
        return unexpected(column_error(col, fmt::format("cannot convert a blob of {} bytes, {} expected", v->size(), n)));
    }
    return v;
}

Result<Uuid> Stmt::uuid(int col) const {
    Result<Blob> b = blob_of(col, Uuid::size);
    if (!b) return unexpected(std::move(b).error());
    // from_slice cannot fail after the exact-size check, so it is dereferenced directly.
    return *Uuid::from_slice(*b);
}

Result<std::optional<Uuid>> Stmt::opt_uuid(int col) const {
    if (is_null(col)) return std::optional<Uuid>{};
    Result<Uuid> u = uuid(col);
    if (!u) return unexpected(std::move(u).error());
    return std::optional<Uuid>(*u);
}

Result<std::optional<ItemId>> Stmt::opt_item_id(int col) const {
    Result<std::optional<std::int64_t>> v = opt_int64(col);
    if (!v) return unexpected(std::move(v).error());
    if (!*v) return std::optional<ItemId>{};
    return std::optional<ItemId>(ItemId(**v));
}

Result<std::int64_t> int_column(const Stmt& s) { return s.int64(0); }

// Any nonzero integer is true.
Result<bool> bool_column(const Stmt& s) {
    Result<std::int64_t> v = s.int64(0);
    if (!v) return unexpected(std::move(v).error());
    return *v != 0;
}

Result<void> require_utf8(std::string_view text, std::string_view what) {
    // Reported as an invalid-input error, not a database error.
    if (!unicode::is_valid_utf8(text)) return unexpected(Error::invalid(fmt::format("{} is not valid UTF-8", what)));
    return {};
}

Result<Uuid> uuid_from_blob(Blob bytes) {
    std::optional<Uuid> u = Uuid::from_slice(bytes);
    if (!u) {
        return unexpected(Error::database(
            DbError{SQLITE_MISMATCH, fmt::format("cannot convert a blob of {} bytes to a UUID", bytes.size())}));
    }
    return *u;
}

// ---- Conn

Conn::~Conn() {
    // Cached statements are finalized first so close_v2 can release the handle at once.
    for (auto& [sql, st] : lru_) sqlite3_finalize(st);
    sqlite3_close_v2(raw_);
}

Result<Stmt> Conn::prepare(std::string_view sql) {
    // A cache hit removes the entry from both the list and the index, so a cached statement is
    // lent to one Stmt at a time; preparing the same text meanwhile compiles a second copy.
    if (auto it = index_.find(sql); it != index_.end()) {
        auto node = it->second;
        index_.erase(it);
        std::string text = std::move(node->first);
        sqlite3_stmt* st = node->second;
        lru_.erase(node);
        return Stmt(this, std::move(text), st);
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(raw_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) return unexpected(last_error(rc));
    // SQL with no statement in it, such as empty or comment-only text, prepares without error yet
    // yields no handle.
    if (!st) return unexpected(Error::database("empty SQL statement"));
    return Stmt(this, std::string(sql), st);
}

void Conn::give_back(std::string sql, sqlite3_stmt* st) noexcept {
    // The same text may have been prepared twice while the first copy was in use.
    if (index_.contains(sql)) {
        sqlite3_finalize(st);
        return;
    }
    // The returned statement goes to the front as most recently used; if recording it throws, any
    // half-added entry is undone and it is finalized instead.
    try {
        lru_.emplace_front(std::move(sql), st);
        index_.emplace(lru_.front().first, lru_.begin());
    } catch (...) {
        if (!lru_.empty() && lru_.front().second == st) lru_.pop_front();
        sqlite3_finalize(st);
        return;
    }
    // Evicts from the back, the least recently used, until at most kCacheCapacity remain.
    while (lru_.size() > kCacheCapacity) {
        index_.erase(lru_.back().first);
        sqlite3_finalize(lru_.back().second);
        lru_.pop_back();
    }
}

Result<void> Conn::exec(const char* sql) {
    // Runs every statement in the text and discards any rows.
    int rc = sqlite3_exec(raw_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return unexpected(last_error(rc));
    return {};
}

std::int64_t Conn::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(raw_); }

bool Conn::autocommit() const noexcept { return sqlite3_get_autocommit(raw_) != 0; }

Error Conn::last_error(int rc) const {
    int code = sqlite3_extended_errcode(raw_);
    // A bind failure leaves no message on the connection; fall back to the code's own text.
    if ((code & 0xff) != (rc & 0xff)) return Error::sqlite(rc);
    return Error::sqlite(code, sqlite3_errmsg(raw_));
}

Error no_rows() { return Error::database("query returned no rows"); }

Result<std::uint32_t> schema_version(Conn& c) {
    Result<std::optional<std::int64_t>> v =
        c.query_one<std::int64_t>("PRAGMA user_version", [](const Stmt& s) { return s.int64(0); });
    if (!v) return unexpected(std::move(v).error());
    // No row counts as version 0; a negative value is rejected.
    std::int64_t n = v->value_or(0);
    if (n < 0) return unexpected(Error::invalid("negative schema version"));
    return static_cast<std::uint32_t>(n);
}

// ---- transactions

namespace detail {

TxGuard::~TxGuard() {
    // Autocommit means no transaction is open. A failed ROLLBACK can only be logged, since a
    // destructor returns nothing.
    if (done_ || c_.autocommit()) return;  // committed, or SQLite already rolled back itself
    if (Result<void> r = c_.exec("ROLLBACK"); !r) {
        log::warn("cannot roll back SQLite transaction", {{"error", r.error().to_string()}});
    }
}

SyncRestore::~SyncRestore() {
    // Runs on every exit path, putting back the level held in level_.
    std::string sql = fmt::format("PRAGMA synchronous={}", level_);
    if (Result<void> r = c_.exec(sql.c_str()); !r) {
        log::warn("cannot restore SQLite synchronous mode", {{"error", r.error().to_string()}});
    }
}

Result<std::int64_t> read_synchronous(Conn& c) {
    Result<std::optional<std::int64_t>> v =
        c.query_one<std::int64_t>("PRAGMA synchronous", [](const Stmt& s) { return s.int64(0); });
    if (!v) return unexpected(std::move(v).error());
    // An empty result is reported as an error rather than a default level.
    if (!*v) return unexpected(Error::database("PRAGMA synchronous returned no row"));
    return **v;
}

}  // namespace detail

// ---- Db

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& file, bool observer) {
    // Other options keep their defaults.
    Options o;
    o.observer = observer;
    return open(file, o);
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& file, const Options& options) {
    // No SQLite-level mutex: every use goes through Db's own lock.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    // An observer never creates the file, so a missing database fails to open.
    if (!options.observer) flags |= SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may return a handle even when opening fails; it is closed on return after the
        // message is taken from it.
        std::unique_ptr<sqlite3, RawCloser> closer(raw);
        Error e = raw ? Error::sqlite(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw)) : Error::sqlite(rc);
        return unexpected(std::move(e));
    }
    // Extended codes let last_error report the detailed code.
    sqlite3_extended_result_codes(raw, 1);
    // From here the Conn owns the handle; an early return closes it.
    auto conn = std::make_unique<Conn>(raw);
    Result<void> configured = configure(*conn, options);
    // Returning here destroys conn, which closes the handle.
    if (!configured) return unexpected(std::move(configured).error());
    return std::shared_ptr<Db>(new Db(std::move(conn)));
}

Result<void> Db::checkpoint() {
    std::lock_guard lock(mutex_);
    Result<Stmt> st = conn_->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return unexpected(std::move(st).error());
    Result<std::int64_t> r = st->run();
    if (!r) return unexpected(std::move(r).error());
    return {};
}

Result<std::int64_t> Db::data_version() {
    std::lock_guard lock(mutex_);
    // The value changes when another connection commits to the database, so comparing two readings
    // detects outside writes.
    Result<std::optional<std::int64_t>> v =
        conn_->query_one<std::int64_t>("PRAGMA data_version", [](const Stmt& s) { return s.int64(0); });
    if (!v) return unexpected(std::move(v).error());
    if (!*v) return unexpected(Error::database("PRAGMA data_version returned no row"));
    return **v;
}

}  // namespace lodra::db
