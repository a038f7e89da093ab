#pragma once

#include "lodra/common/hash.hpp"
#include "lodra/common/time.hpp"
#include "lodra/common/uuid.hpp"
#include "lodra/core/error.hpp"
#include "lodra/core/types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The per-connection state database: one SQLite connection, its statement cache and the
// three ways of running work on it (plain, immediate transaction, durable transaction).
namespace lodra::db {

// Schema version of this build (`user_version` after the last migration).
inline constexpr std::uint32_t kSchemaVersion = 11;
// Oldest schema an observer can read.
inline constexpr std::uint32_t kObserverMinVersion = 3;

using Blob = std::span<const std::uint8_t>;

class Conn;

// A prepared statement borrowed from the connection's cache. Bind errors are kept and
// reported by the next step, so callers bind in a row and check once. Destruction resets
// the statement and hands it back to the cache, so no read transaction outlives its use.
class Stmt {
public:
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    // Parameters are 1-based, as in the SQL text (?1, ?2 ...).
    Stmt& bind(int index, std::nullopt_t);
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, Blob blob);
    // Stored forms: UUIDs as 16 bytes, hashes as 32 bytes, times as microseconds.
    Stmt& bind(int index, const Uuid& id) { return bind(index, Blob(id.bytes())); }
    Stmt& bind(int index, const ChunkHash& hash) { return bind(index, Blob(hash.bytes())); }
    Stmt& bind(int index, Timestamp t) { return bind(index, t.micros()); }
    Stmt& bind(int index, ItemId id) { return bind(index, id.value); }
    template <class T>
    Stmt& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, std::nullopt);
    }
    // Binds the arguments to ?1, ?2 ... in order.
    template <class... A>
    Stmt& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end and returns the number of rows it changed.
    Result<std::int64_t> run();

    // Column readers (0-based). Each checks the stored type and fails with a `Database`
    // error naming the column, so a damaged row never decodes into a wrong value.
    bool is_null(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> opt_int64(int col) const;
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    Result<std::vector<std::uint8_t>> blob(int col) const;
    // The blob bytes without a copy; valid until the next step. Fails unless the value is a BLOB.
    Result<Blob> blob_view(int col) const;
    // An integer code that must lie in [lo, hi].
    Result<std::int64_t> int_in(int col, std::int64_t lo, std::int64_t hi) const;
    // A BLOB of exactly n bytes (NULL or another length fails with a conversion error).
    Result<Blob> blob_of(int col, std::size_t n) const;
    Result<Uuid> uuid(int col) const;
    Result<std::optional<Uuid>> opt_uuid(int col) const;
    Result<std::optional<ItemId>> opt_item_id(int col) const;

    // A `Database` error about column `col` of the current row.
    Error column_error(int col, std::string_view what) const;

private:
    friend class Conn;
    Stmt(Conn* conn, std::string sql, sqlite3_stmt* raw) : conn_(conn), sql_(std::move(sql)), raw_(raw) {}
    void record(int rc);

    Conn* conn_;
    std::string sql_;
    sqlite3_stmt* raw_;
    int bind_rc_ = 0;  // first failed bind, reported by step()
};

// Decoders of a row's first column, for query_one, query_row and query_all.
Result<std::int64_t> int_column(const Stmt& s);
Result<bool> bool_column(const Stmt& s);  // any non-zero integer is true

// An open SQLite connection with its statement cache. Not thread-safe: `Db` guards it.
class Conn {
public:
    static constexpr std::size_t kCacheCapacity = 64;

    explicit Conn(sqlite3* raw) noexcept : raw_(raw) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // A statement from the cache, prepared on first use.
    Result<Stmt> prepare(std::string_view sql);
    // Runs one or more statements without caching (schema batches, transaction control).
    Result<void> exec(const char* sql);

    // Runs a statement with the arguments bound to ?1.. and returns the changed row count.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        Result<Stmt> st = prepare(sql);
        if (!st) return unexpected(std::move(st).error());
        return st->bind_all(args...).run();
    }
    // As execute, when the row count does not matter.
    template <class... A>
    Result<void> run(std::string_view sql, const A&... args) {
        Result<std::int64_t> n = execute(sql, args...);
        if (!n) return unexpected(std::move(n).error());
        return {};
    }
    // The first row decoded by `decode(Stmt&) -> Result<T>`, or none.
    template <class T, class D, class... A>
    Result<std::optional<T>> query_one(std::string_view sql, D&& decode, const A&... args) {
        Result<Stmt> st = prepare(sql);
        if (!st) return unexpected(std::move(st).error());
        st->bind_all(args...);
        Result<bool> row = st->step();
        if (!row) return unexpected(std::move(row).error());
        // One return of a named optional: g++ 12 warns falsely about an empty temporary here.
        std::optional<T> out;
        if (*row) {
            Result<T> v = decode(*st);
            if (!v) return unexpected(std::move(v).error());
            out.emplace(std::move(*v));
        }
        return out;
    }
    // As query_one, where a missing row is the `no_rows` error.
    template <class T, class D, class... A>
    Result<T> query_row(std::string_view sql, D&& decode, const A&... args);
    // Every row decoded in order; the first failure ends the read.
    template <class T, class D, class... A>
    Result<std::vector<T>> query_all(std::string_view sql, D&& decode, const A&... args) {
        Result<Stmt> st = prepare(sql);
        if (!st) return unexpected(std::move(st).error());
        st->bind_all(args...);
        std::vector<T> out;
        for (;;) {
            Result<bool> row = st->step();
            if (!row) return unexpected(std::move(row).error());
            if (!*row) return out;
            Result<T> v = decode(*st);
            if (!v) return unexpected(std::move(v).error());
            out.push_back(std::move(*v));
        }
    }

    std::int64_t last_insert_rowid() const noexcept;
    // False while a transaction is open.
    bool autocommit() const noexcept;
    // The error of the last failed call on this connection.
    Error last_error(int rc) const;
    sqlite3* raw() const noexcept { return raw_; }
    std::size_t cached_statements() const noexcept { return lru_.size(); }

private:
    friend class Stmt;
    void give_back(std::string sql, sqlite3_stmt* st) noexcept;

    sqlite3* raw_;
    // Most recently used first; a statement in use is out of the cache until handed back.
    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string_view, decltype(lru_)::iterator> index_;
};

// The `Database` error of a statement that had to return a row and returned none.
Error no_rows();

template <class T, class D, class... A>
Result<T> Conn::query_row(std::string_view sql, D&& decode, const A&... args) {
    Result<std::optional<T>> row = query_one<T>(sql, std::forward<D>(decode), args...);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return unexpected(no_rows());
    return std::move(**row);
}

// "PRAGMA user_version"; negative fails with `Invalid`.
Result<std::uint32_t> schema_version(Conn& c);

// Text columns are read back as UTF-8; writers refuse other bytes with Invalid "{what} is
// not valid UTF-8" rather than store a row that could never be read again.
Result<void> require_utf8(std::string_view text, std::string_view what);

// A stored UUID: exactly 16 bytes, anything else is a conversion error.
Result<Uuid> uuid_from_blob(Blob bytes);

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Expected<T, Error>> : std::true_type {};

// Rolls an open transaction back unless it was committed; runs on every exit path.
class TxGuard {
public:
    explicit TxGuard(Conn& c) noexcept : c_(c) {}
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    ~TxGuard();
    void committed() noexcept { done_ = true; }

private:
    Conn& c_;
    bool done_ = false;
};

// Puts `synchronous` back to the level read before a durable transaction.
class SyncRestore {
public:
    SyncRestore(Conn& c, std::int64_t level) noexcept : c_(c), level_(level) {}
    SyncRestore(const SyncRestore&) = delete;
    SyncRestore& operator=(const SyncRestore&) = delete;
    ~SyncRestore();

private:
    Conn& c_;
    std::int64_t level_;
};

Result<std::int64_t> read_synchronous(Conn& c);

template <class F>
auto run_tx(Conn& c, F& f) -> std::invoke_result_t<F&, Conn&> {
    using R = std::invoke_result_t<F&, Conn&>;
    static_assert(IsResult<R>::value, "a transaction closure returns Result<T>");
    if (Result<void> begin = c.exec("BEGIN IMMEDIATE"); !begin) return unexpected(std::move(begin).error());
    TxGuard guard(c);
    R out = std::invoke(f, c);
    if (!out) return out;
    if (Result<void> commit = c.exec("COMMIT"); !commit) return unexpected(std::move(commit).error());
    guard.committed();
    return out;
}

}  // namespace detail

// The one handle to a connection's state database within a process, shared by reference
// count among the connection's tasks. Every use holds `mutex_`; closures run under it and
// must not call back into the same Db. An exception escaping a closure leaves the
// connection usable: the lock is released and any open transaction is rolled back.
class Db {
public:
    struct Options {
        bool observer = false;
        // How long a statement waits for the other process's lock.
        std::chrono::milliseconds busy_timeout{5000};
    };

    // Engine role (observer = false): creates the file when missing and migrates it to
    // kSchemaVersion. Observer role: never creates nor migrates; accepts versions 3 to 11.
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& file, bool observer);
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& file, const Options& options);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs the closure on the connection without a transaction.
    template <class F>
    auto with(F&& f) -> std::invoke_result_t<F&, Conn&> {
        std::lock_guard lock(mutex_);
        return std::invoke(f, *conn_);
    }

    // BEGIN IMMEDIATE, the closure, COMMIT; a failure or exception rolls everything back.
    template <class F>
    auto tx(F&& f) -> std::invoke_result_t<F&, Conn&> {
        std::lock_guard lock(mutex_);
        return detail::run_tx(*conn_, f);
    }

    // As tx, with synchronous=FULL for this one transaction; the previous level is restored
    // afterwards on every path.
    template <class F>
    auto durable_tx(F&& f) -> std::invoke_result_t<F&, Conn&> {
        std::lock_guard lock(mutex_);
        Result<std::int64_t> level = detail::read_synchronous(*conn_);
        if (!level) return unexpected(std::move(level).error());
        if (Result<void> full = conn_->exec("PRAGMA synchronous=FULL"); !full) {
            return unexpected(std::move(full).error());
        }
        detail::SyncRestore restore(*conn_, *level);
        return detail::run_tx(*conn_, f);
    }

    // Truncating WAL checkpoint; its result row is not needed.
    Result<void> checkpoint();
    // Changes whenever another connection commits to the file.
    Result<std::int64_t> data_version();

private:
    explicit Db(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

    std::mutex mutex_;
    std::unique_ptr<Conn> conn_;  // guarded by mutex_
};

}  // namespace lodra::db
