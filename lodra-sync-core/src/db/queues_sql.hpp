#pragma once

#include <array>
#include <string_view>

// The statements of the queue reads that run on every pass of the transfer tasks, shared
// with the tests and the benchmark that check their query plans.
namespace lodra::db::queues::sql {

inline constexpr std::string_view kNextUpload =
    "SELECT q.id, q.item_id, q.op, q.space_id, q.node_id, q.idem_key, q.attempts, q.previous_path "
    "FROM queue_upload q LEFT JOIN spaces s ON s.id = q.space_id "
    "WHERE q.id > ?2 AND q.not_before <= ?1 AND (q.op IN (3, 4) OR coalesce(s.upload_block, 0) = 0) "
    "ORDER BY q.id LIMIT 1";

inline constexpr std::string_view kNextDownload =
    "SELECT item_id, priority, attempts, gen FROM queue_download WHERE not_before <= ?1 "
    "ORDER BY priority, item_id LIMIT 1";

inline constexpr std::string_view kNextStagedDownload =
    "SELECT q.item_id,q.attempts,q.gen FROM queue_download q\n"
    "JOIN staged s ON s.item_id=q.item_id\n"
    "WHERE q.priority=0 AND q.not_before<=?1 ORDER BY q.item_id LIMIT 1";

inline constexpr std::array<std::string_view, 4> kCounts = {
    "SELECT count(*), coalesce(sum(CASE WHEN q.op = 1 THEN coalesce(i.local_size, 0) ELSE 0 END), 0) "
    "FROM queue_upload q LEFT JOIN items i ON i.id = q.item_id",
    "SELECT count(*), coalesce(sum(i.size), 0) FROM queue_download q LEFT JOIN items i ON i.id = q.item_id",
    "SELECT count(*) FROM conflicts WHERE resolved = 0",
    "SELECT min(nb) FROM (SELECT min(not_before) AS nb FROM queue_upload WHERE not_before > ?1 "
    "UNION ALL SELECT min(not_before) FROM queue_download WHERE not_before > ?1)",
};

}  // namespace lodra::db::queues::sql
