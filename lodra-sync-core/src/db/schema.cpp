#include "schema.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace lodra::db {

// Entries are append-only in effect: a file's user_version says which batches it has run, so
// editing an applied batch would leave existing files without the change. Migration 7 seeds
// item_id_high_water from every column that holds an item id, then guards inserts into items. A
// new id must exceed the stored value (say 40: id 41 is accepted and raises it to 41, id 30
// aborts). Migration 5's trigger bumps local_generation on any change to the listed content
// columns.
const std::array<const char*, kSchemaVersion> kMigrations = {
    // 1
    R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE spaces (
  id BLOB PRIMARY KEY,
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  permission INTEGER NOT NULL,
  root_node_id BLOB NOT NULL,
  root_item_id INTEGER,
  local_dir TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  synced_once INTEGER NOT NULL DEFAULT 0,
  snippet_cursor INTEGER NOT NULL DEFAULT 0,
  quota_limit INTEGER,
  quota_used INTEGER NOT NULL DEFAULT 0,
  upload_block INTEGER NOT NULL DEFAULT 0,
  removing INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  space_id BLOB NOT NULL,
  node_id BLOB,
  parent_id INTEGER,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  content_hash BLOB,
  version_id BLOB,
  local_state INTEGER NOT NULL DEFAULT 0,
  pin INTEGER NOT NULL DEFAULT 0,
  file_id INTEGER,
  local_size INTEGER,
  local_mtime INTEGER,
  last_used INTEGER NOT NULL DEFAULT 0,
  scan_gen INTEGER NOT NULL DEFAULT 0,
  remote_gen INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX items_node ON items (node_id) WHERE node_id IS NOT NULL;
CREATE INDEX items_parent_name ON items (parent_id, name);
CREATE INDEX items_file_id ON items (file_id) WHERE file_id IS NOT NULL;
CREATE TABLE pending_parents (
  item_id INTEGER PRIMARY KEY,
  parent_node_id BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE chunks_local (
  hash BLOB NOT NULL,
  item_id INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  len INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  PRIMARY KEY (hash, item_id)
) WITHOUT ROWID;
CREATE INDEX chunks_local_item ON chunks_local (item_id);
CREATE TABLE queue_upload (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  op INTEGER NOT NULL,
  space_id BLOB NOT NULL,
  node_id BLOB,
  idem_key BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  UNIQUE (item_id, op)
);
CREATE TABLE queue_download (
  item_id INTEGER PRIMARY KEY,
  priority INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX queue_download_order ON queue_download (priority, item_id);
CREATE TABLE conflicts (
  id INTEGER PRIMARY KEY,
  item_id INTEGER,
  kind INTEGER NOT NULL,
  original_path TEXT NOT NULL,
  copy_path TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE exclusions (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  value TEXT NOT NULL,
  UNIQUE (kind, value)
);
CREATE TABLE commands (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  arg TEXT
);
)sql",
    // 2
    R"sql(
CREATE TABLE staged (
  item_id INTEGER PRIMARY KEY,
  file TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  base_version BLOB,
  shell_has INTEGER NOT NULL DEFAULT 1
);
ALTER TABLE queue_download ADD COLUMN gen INTEGER NOT NULL DEFAULT 0;
)sql",
    // 3
    R"sql(
CREATE TABLE local_creates (
  request_id TEXT PRIMARY KEY CHECK (length(CAST(request_id AS BLOB)) BETWEEN 1 AND 256),
  fingerprint BLOB NOT NULL CHECK (length(fingerprint) = 32),
  item_id INTEGER
) WITHOUT ROWID;
CREATE INDEX local_creates_item ON local_creates (item_id) WHERE item_id IS NOT NULL;
CREATE TRIGGER local_creates_deleted AFTER DELETE ON items BEGIN
  UPDATE local_creates SET item_id = NULL WHERE item_id = OLD.id;
END;
)sql",
    // 4
    R"sql(
CREATE TABLE transfer_activity (
  id TEXT PRIMARY KEY,
  item_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  direction INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  completed_at INTEGER,
  heartbeat_at INTEGER NOT NULL
);
CREATE INDEX transfer_activity_recent ON transfer_activity (completed_at DESC);
)sql",
    // 5
    R"sql(
ALTER TABLE items ADD COLUMN local_generation INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER item_content_generation
AFTER UPDATE OF local_state, local_size, local_mtime, content_hash, version_id ON items BEGIN
  UPDATE items SET local_generation = local_generation + 1 WHERE id = NEW.id;
END;
CREATE TABLE eviction_leases (
  item_id INTEGER PRIMARY KEY,
  operation TEXT NOT NULL UNIQUE,
  local_generation INTEGER NOT NULL,
  selection_generation INTEGER,
  last_used INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  item_snapshot TEXT NOT NULL,
  unknown INTEGER NOT NULL DEFAULT 0,
  committed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE queue_dehydrate (
  item_id INTEGER PRIMARY KEY,
  generation INTEGER NOT NULL,
  cancelled INTEGER NOT NULL DEFAULT 0,
  not_before INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX queue_dehydrate_due ON queue_dehydrate (not_before, item_id);
CREATE TRIGGER queue_dehydrate_deleted AFTER DELETE ON items BEGIN
  DELETE FROM queue_dehydrate WHERE item_id = OLD.id;
END;
)sql",
    // 6
    R"sql(
ALTER TABLE staged ADD COLUMN content_hash BLOB CHECK (content_hash IS NULL OR length(content_hash) = 32);
)sql",
    // 7: item ids are never handed out twice, even after rows were deleted.
    R"sql(
INSERT INTO meta (key, value) VALUES ('item_id_high_water', (SELECT MAX(0,
  COALESCE((SELECT MAX(id) FROM items), 0),
  COALESCE((SELECT MAX(root_item_id) FROM spaces), 0),
  COALESCE((SELECT MAX(item_id) FROM pending_parents), 0),
  COALESCE((SELECT MAX(item_id) FROM chunks_local), 0),
  COALESCE((SELECT MAX(item_id) FROM queue_upload), 0),
  COALESCE((SELECT MAX(item_id) FROM queue_download), 0),
  COALESCE((SELECT MAX(item_id) FROM conflicts), 0),
  COALESCE((SELECT MAX(item_id) FROM staged), 0),
  COALESCE((SELECT MAX(item_id) FROM local_creates), 0),
  COALESCE((SELECT MAX(item_id) FROM transfer_activity), 0),
  COALESCE((SELECT MAX(item_id) FROM eviction_leases), 0),
  COALESCE((SELECT MAX(item_id) FROM queue_dehydrate), 0),
  COALESCE((SELECT MAX(CAST(arg AS INTEGER)) FROM commands
            WHERE kind IN (3, 5) AND typeof(arg) = 'text'
              AND arg = CAST(CAST(arg AS INTEGER) AS TEXT)), 0))));
CREATE TRIGGER item_identity_counter_valid BEFORE INSERT ON items
WHEN NOT COALESCE((SELECT typeof(value) = 'integer' AND value >= 0
                          AND value < 9223372036854775807 AND NEW.id > value
                   FROM meta WHERE key = 'item_id_high_water'), 0)
BEGIN
  SELECT RAISE(ABORT, 'item identity counter invalid, exhausted or reused');
END;
CREATE TRIGGER item_identity_high_water AFTER INSERT ON items BEGIN
  UPDATE meta SET value = MAX(value, NEW.id) WHERE key = 'item_id_high_water';
END;
)sql",
    // 8
    R"sql(
ALTER TABLE transfer_activity ADD COLUMN bytes_per_second INTEGER;
ALTER TABLE transfer_activity ADD COLUMN sampled_at INTEGER;
)sql",
    // 9
    R"sql(
ALTER TABLE transfer_activity ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
ALTER TABLE transfer_activity ADD COLUMN previous_path TEXT;
UPDATE transfer_activity SET kind = CASE WHEN direction = 0 THEN 0 ELSE 1 END;
ALTER TABLE queue_upload ADD COLUMN previous_path TEXT;
)sql",
    // 10
    R"sql(
ALTER TABLE conflicts ADD COLUMN copy_item_id INTEGER;
)sql",
    // 11
    R"sql(
CREATE TABLE item_doc (
  item_id INTEGER PRIMARY KEY REFERENCES items (id) ON DELETE CASCADE,
  held INTEGER NOT NULL DEFAULT 0,
  retain_until INTEGER
);
CREATE INDEX item_doc_held ON item_doc (held) WHERE held = 1;
)sql",
};

namespace {

Result<void> exec_ignoring_rows(Conn& c, const char* sql) {
    Result<Stmt> st = c.prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    Result<std::int64_t> r = st->run();
    if (!r) return unexpected(std::move(r).error());
    return {};
}

// from is the file's current version; 0 runs every batch.
Result<void> migrate(Conn& c, std::uint32_t from) {
    // Starting at from + 1 and indexing kMigrations[n - 1] maps version n to the n-th batch. For
    // example, from 8 runs batches 9, 10 and onward up to kSchemaVersion.
    for (std::uint32_t n = from + 1; n <= kSchemaVersion; ++n) {
        // The batch and the version bump commit together. A failing batch rolls back its own
        // partial changes and leaves user_version at n - 1, so the next start retries from that
        // step.
        auto step = [n](Conn& conn) -> Result<void> {
            LODRA_TRY(conn.exec(kMigrations[n - 1]));
            std::string version = fmt::format("PRAGMA user_version={}", n);
            return conn.exec(version.c_str());
        };
        // Stops at the first failing step; later migrations are not attempted.
        LODRA_TRY(detail::run_tx(c, step));
    }
    return {};
}

}  // namespace

Result<void> configure(Conn& c, const Db::Options& options) {
    // Waits for a locked database up to the configured timeout instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(c.raw(), static_cast<int>(options.busy_timeout.count()));
    // Write-ahead logging lets readers, such as an observer process, proceed while the engine
    // writes.
    LODRA_TRY(exec_ignoring_rows(c, "PRAGMA journal_mode=WAL"));
    // A negative cache_size is in KiB (2048 KiB here), and foreign key enforcement is off for this
    // connection.
    LODRA_TRY(c.exec("PRAGMA synchronous=NORMAL;"
                     "PRAGMA cache_size=-2048;"
                     "PRAGMA mmap_size=0;"
                     "PRAGMA temp_store=FILE;"
                     "PRAGMA wal_autocheckpoint=1000;"
                     "PRAGMA foreign_keys=OFF;"));
    // Caps the WAL file kept after a checkpoint at 4 MiB (4194304 bytes).
    LODRA_TRY(exec_ignoring_rows(c, "PRAGMA journal_size_limit=4194304"));
    std::uint32_t version = LODRA_TRY(schema_version(c));
    // An observer never migrates; it refuses files older than kObserverMinVersion or newer than
    // this build, so that the engine process does the upgrade.
    if (options.observer) {
        if (version < kObserverMinVersion || version > kSchemaVersion) {
            return unexpected(Error::invalid(fmt::format(
                "database schema {} does not match this build ({}); start the engine process first", version,
                kSchemaVersion)));
        }
        return {};
    }
    if (version > kSchemaVersion) {
        return unexpected(
            Error::invalid(fmt::format("database schema {} is newer than this build ({})", version, kSchemaVersion)));
    }
    // An engine at the current version runs no batch and just returns.
    return migrate(c, version);
}

}  // namespace lodra::db
