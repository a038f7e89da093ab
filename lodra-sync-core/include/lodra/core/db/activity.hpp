#pragma once

#include "lodra/core/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The transfer activity the application shows (`transfer_activity`): open uploads and
// downloads, finished ones, and finished records of operations without content. Readers
// adapt to the columns an older file has, as an observer may open one.
namespace lodra::db::activity {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::int64_t kMaxOpen = 8;
inline constexpr std::int64_t kKeptFinished = 50;
// An open row without a heartbeat for longer is not shown.
inline constexpr std::int64_t kHeartbeatWindowMicros = 30'000'000;
// A rate sampled longer ago is not shown.
inline constexpr std::int64_t kRateWindowMicros = 3'000'000;

enum class Direction : std::uint8_t {
    Upload = 0,
    Download = 1,
};

enum class ActivityKind : std::uint8_t {
    Upload = 0,
    Download = 1,
    Delete = 2,
    Rename = 3,
    Move = 4,
    CreateFolder = 5,
};

struct TransferRecord {
    std::string id;
    ItemId item_id;
    std::string name;
    std::string path;  // relative to the sync root, at most kMaxPathBytes
    Direction direction = Direction::Upload;
    ActivityKind kind = ActivityKind::Upload;
    std::optional<std::string> previous_path;  // rename or move
    std::int64_t done = 0;
    std::int64_t total = 0;
    Timestamp started_at;
    std::optional<Timestamp> completed_at;  // none while open
    std::optional<std::int64_t> bytes_per_second;

    friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

struct TransferActivity {
    std::vector<TransferRecord> active;  // at most kMaxOpen, newest start first
    std::vector<TransferRecord> recent;  // at most kKeptFinished, newest completion first

    friend bool operator==(const TransferActivity&, const TransferActivity&) = default;
};

// The text well formed (ill-formed bytes replaced) and cut to kMaxPathBytes on a character
// boundary.
std::string bounded(std::string_view text);

// Opens a row (done 0, first heartbeat at `now`); with kMaxOpen rows open already it fails
// with Invalid "transfer activity capacity exceeded" and writes nothing.
Result<void> begin(Conn& c, std::string_view id, ItemId item, std::string_view name, std::string_view path,
                   Direction direction, std::int64_t total, Timestamp now, ActivityKind kind);
// `done` only grows and never passes `total`; reaching the total clears the rate.
Result<void> set_progress(Conn& c, std::string_view id, std::int64_t done);
Result<void> set_rate(Conn& c, std::string_view id, std::optional<std::int64_t> rate, Timestamp now);
Result<void> heartbeat(Conn& c, Timestamp now);
// Finishes the item's open row in that direction, then prunes.
Result<void> complete(Conn& c, ItemId item, Direction direction, Timestamp now);
// An open row whose transfer ended without completing disappears.
Result<void> abandon(Conn& c, std::string_view id);
// A finished row for an operation without content (under a fresh id), then prunes.
Result<void> record_metadata(Conn& c, ItemId item, std::string_view name, std::string_view path,
                             std::optional<std::string_view> previous_path, Direction direction, ActivityKind kind,
                             Timestamp now);
// Keeps the kKeptFinished newest finished rows; open rows stay.
Result<void> prune(Conn& c);
// Drops every open row (left by an earlier run of the engine).
Result<void> clear_active(Conn& c);
// Open rows with a recent heartbeat and finished rows, each group newest first; a rate
// only for an open row sampled recently while the connection is not paused.
Result<TransferActivity> snapshot(Conn& c, Timestamp now);

}  // namespace lodra::db::activity
