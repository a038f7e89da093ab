#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The persistent upload and download queues and the conflict records. Every function runs
// in the caller's transaction (or statement by statement under Db::with); only
// `enqueue_download` opens one of its own, and only when none is open.
//
// Work is completed against the token taken when it was picked up: upload jobs by (id,
// idem_key), downloads by (item, gen). A completion of an outdated run matches no row
// and changes nothing.
namespace lodra::db::queues {

// Stored cut of a job's failure message.
inline constexpr std::size_t kMaxErrorBytes = 512;
// Failed attempts after which a job's message becomes the connection's error.
inline constexpr std::int64_t kErrorAttempts = 5;
// Conflict rows kept, newest by id, resolved or not.
inline constexpr std::int64_t kKeptConflicts = 1000;

enum class UploadOp : std::uint8_t {
    Content = 1,
    Mkdir = 2,
    Move = 3,
    Delete = 4,
};

enum class ConflictKind : std::uint8_t {
    editEdit = 0,
    readOnly = 1,
    deleteEdit = 2,
};

// Download priorities: lower runs first.
inline constexpr std::uint8_t kUserPriority = 0;
inline constexpr std::uint8_t kPolicyPriority = 1;

struct UploadJob {
    std::int64_t id = 0;  // ascending in creation order
    ItemId item_id;
    UploadOp op = UploadOp::Content;
    Uuid space_id;
    std::optional<Uuid> node_id;  // kept for a delete whose item row may be gone
    Uuid idem_key;                // stable across the retries of one enqueued change
    std::uint32_t attempts = 0;
    std::optional<std::string> previous_path;  // a move's path before the first queued move

    friend bool operator==(const UploadJob&, const UploadJob&) = default;
};

struct DownloadJob {
    ItemId item_id;
    std::uint8_t priority = kPolicyPriority;
    std::uint32_t attempts = 0;
    std::int64_t gen = 0;  // request generation of the latest request

    friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

struct QueueCounts {
    std::int64_t uploads_pending = 0;
    std::int64_t upload_bytes_pending = 0;  // local sizes of content jobs
    std::int64_t downloads_pending = 0;
    std::int64_t download_bytes_pending = 0;  // server sizes
    std::int64_t conflicts = 0;               // unresolved
    std::optional<Timestamp> next_due;        // earliest not_before later than the time asked

    friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};

struct ConflictInfo {
    std::int64_t id = 0;
    std::optional<ItemId> item_id;
    ConflictKind kind = ConflictKind::editEdit;
    std::filesystem::path original_path;  // relative to the sync root
    std::filesystem::path copy_path;
    Timestamp created_at;  // clamped into the valid range

    friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

// ---- upload queue

// Adds a job due at once, or resets the existing job of (item, op) in place: new key, no
// failures, due at once, the new node id when given.
Result<void> enqueue_upload(Conn& c, ItemId item, UploadOp op, const Uuid& space_id,
                            const std::optional<Uuid>& node_id);
Result<void> enqueue_upload_at(Conn& c, ItemId item, UploadOp op, const Uuid& space_id,
                               const std::optional<Uuid>& node_id, Timestamp not_before);
// A move job; the previous path stored first is kept over later ones.
Result<void> enqueue_move(Conn& c, ItemId item, const Uuid& space_id, const std::optional<Uuid>& node_id,
                          std::string_view previous_path);
// The first job after `after` due at `now`, skipping content and mkdir jobs of a space
// whose uploads are blocked.
Result<std::optional<UploadJob>> next_upload(Conn& c, Timestamp now, std::int64_t after);
Result<bool> has_upload(Conn& c, ItemId item, UploadOp op);
Result<bool> is_current(Conn& c, const UploadJob& job);
Result<void> finish_upload(Conn& c, const UploadJob& job);
// Attempts + 1, the new due time and the message cut to kMaxErrorBytes.
Result<void> fail_upload(Conn& c, const UploadJob& job, std::string_view message, Timestamp not_before);
Result<void> defer_upload(Conn& c, const UploadJob& job, Timestamp not_before);
// Without an op: every job of the item.
Result<void> cancel_uploads(Conn& c, ItemId item, std::optional<UploadOp> op);
Result<void> cancel_space_uploads(Conn& c, const Uuid& space_id);

// ---- download queue

// Takes the next request generation and queues or re-requests the item: the more urgent
// priority of the two, due at once, failures forgotten. Runs in a transaction of its own
// when the connection has none open. A corrupt or exhausted counter fails with `no_rows`.
Result<void> enqueue_download(Conn& c, ItemId item, std::uint8_t priority);
// Raises the generation counter to at least every queued gen (it never moves back) and
// returns it.
Result<std::int64_t> initialize_download_generation(Conn& c);
// Due jobs by priority, then item id.
Result<std::optional<DownloadJob>> next_download(Conn& c, Timestamp now);
// The first due user-requested job whose item has staged content; its priority is 0.
Result<std::optional<DownloadJob>> next_staged_download(Conn& c, Timestamp now);
Result<bool> has_download(Conn& c, ItemId item);
Result<bool> download_current(Conn& c, ItemId item, std::int64_t gen);
// Whatever the generation.
Result<void> finish_download(Conn& c, ItemId item);
// True when the job of that generation was deleted (false: a newer request keeps it queued).
Result<bool> finish_download_gen(Conn& c, ItemId item, std::int64_t gen);
Result<void> fail_download(Conn& c, const DownloadJob& job, std::string_view message, Timestamp not_before);
Result<void> defer_download(Conn& c, const DownloadJob& job, Timestamp not_before);

// ---- both queues

// Every waiting job becomes due; attempts and messages stay.
Result<void> retry_all_now(Conn& c);
Result<bool> any_due(Conn& c, Timestamp now);
Result<QueueCounts> counts(Conn& c, Timestamp now);
// The message of some job that failed kErrorAttempts times or more, uploads first.
Result<std::optional<std::string>> last_error(Conn& c);

// ---- conflicts

// Paths are stored as text (ill-formed UTF-8 replaced); only the newest kKeptConflicts rows
// stay. Returns the new conflict's id.
Result<std::int64_t> add_conflict(Conn& c, std::optional<ItemId> item, ConflictKind kind,
                                  const std::filesystem::path& original_path, const std::filesystem::path& copy_path,
                                  Timestamp created_at);
// Unresolved conflicts, newest first, with the items' current paths where they still
// resolve. A conflict without a copy item adopts the one item named like its copy, if
// exactly one exists.
Result<std::vector<ConflictInfo>> conflicts(Conn& c, std::int64_t limit);
Result<void> resolve_conflict(Conn& c, std::int64_t id);
Result<void> set_conflict_copy(Conn& c, std::int64_t id, ItemId copy_item);

}  // namespace lodra::db::queues
