/*
 * Decodes and encodes the storage and search wire types. testing::read is used for inputs that
 * must decode, and json::decode for inputs that must be refused. The tests pin how absent and null
 * optional members read, that required members must be present, and that duplicate keys, unknown
 * modes and malformed UUIDs are refused. The from() helpers are checked to turn a cleanup or purge
 * preview into its request body, with the time rewritten in UTC at microsecond precision and a
 * fixed confirmation phrase.
 */
#include "lodra/common/search_types.hpp"
#include "lodra/common/storage_types.hpp"

#include <gtest/gtest.h>

#include "decode_util.hpp"

#include <string>
#include <string_view>

namespace lodra {
namespace {

// A trashed file node, since it carries deleted_at, reused as the "node" member of trash items and
// search hits.
const std::string kNode =
    R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71","space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a72",)"
    R"("name":"a.txt","kind":"file","size_bytes":3,"modified_at":"2024-01-02T03:04:05Z",)"
    R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z",)"
    R"("deleted_at":"2024-02-02T00:00:00Z"})";

using testing::read;

// Records a test failure when encoding fails and returns an empty string, so the caller's
// comparison fails instead of dereferencing an empty result.
template <class T>
std::string write(const T& x) {
    auto r = json::encode(x);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
}

TEST(StorageTypes, UsageDefaultsAndOptionalQuota) {
    const std::string base =
        R"({"user_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71","email":"a@b.c","display_name":"A",)"
        R"("current_bytes":1,"version_bytes":2,"trash_bytes":3,"used_bytes":6)";
    // Without the transfer members they read as 0, and quota_bytes absent or null both mean no
    // quota.
    auto u = read<PersonalLodraUsage>(base + "}");
    EXPECT_EQ(u.transfer_used_bytes, 0u);
    EXPECT_EQ(u.transfer_reserved_bytes, 0u);
    EXPECT_FALSE(u.quota_bytes);
    EXPECT_FALSE(read<PersonalLodraUsage>(base + R"(,"quota_bytes":null})").quota_bytes);
    auto full = read<PersonalLodraUsage>(
        base + R"(,"transfer_used_bytes":7,"transfer_reserved_bytes":8,"quota_bytes":18446744073709551615})");
    EXPECT_EQ(full.transfer_used_bytes, 7u);
    EXPECT_EQ(full.transfer_reserved_bytes, 8u);
    // quota_bytes holds the full unsigned 64-bit range.
    EXPECT_EQ(full.quota_bytes, 18446744073709551615ull);

    const std::string no_used = R"({"user_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71","email":"a@b.c",)"
                                R"("display_name":"A","current_bytes":1,"version_bytes":2,"trash_bytes":3})";
    // Refused: used_bytes missing, a defaulted member given as null, used_bytes repeated (base
    // already has it, so appending makes a duplicate), and a negative quota.
    for (const std::string& bad : {no_used, base + R"(,"transfer_used_bytes":null})", base + R"(,"used_bytes":6})",
                                   base + R"(,"quota_bytes":-1})"}) {
        EXPECT_FALSE(json::decode<PersonalLodraUsage>(bad)) << bad;
    }
}

TEST(StorageTypes, TrashPages) {
    auto last = read<TrashListResponse>(R"({"items":[{"node":)" + kNode +
                                        R"(,"descendant_count":4,"logical_bytes":5}],"next_page_token":null})");
    ASSERT_EQ(last.items.size(), 1u);
    EXPECT_EQ(last.items[0].node.name, "a.txt");
    EXPECT_TRUE(last.items[0].node.deleted_at);
    EXPECT_EQ(last.items[0].descendant_count, 4u);
    // A null next_page_token marks the last page, and an absent one reads the same.
    EXPECT_FALSE(last.next_page_token);
    EXPECT_FALSE(read<TrashListResponse>(R"({"items":[]})").next_page_token);
    EXPECT_EQ(read<TrashListResponse>(R"({"items":[],"next_page_token":"p/2"})").next_page_token, "p/2");
    // items is required, and so is descendant_count inside each item.
    EXPECT_FALSE(json::decode<TrashListResponse>(R"({"next_page_token":"x"})"));
    EXPECT_FALSE(json::decode<TrashListResponse>(R"({"items":[{"node":)" + kNode + R"(,"logical_bytes":5}]})"));
}

TEST(StorageTypes, TrashPurgeRequestCopiesThePreviewInMicroseconds) {
    auto preview = read<TrashPurgePreview>(
        R"({"previewed_at":"2024-03-04T05:06:07.123456789+01:00","items":2,"nodes":5,"versions":7,)"
        R"("chunk_references":9,"logical_bytes":11,"selection_token":"tok+/="})");
    // from() converts 05:06:07.123456789+01:00 to UTC and cuts it to microseconds, giving
    // 04:06:07.123456Z. items and logical_bytes become the expected_* members, nodes, versions and
    // chunk_references are dropped, and the confirmation phrase is added.
    EXPECT_EQ(write(TrashPurgeRequest::from(preview)),
              R"({"previewed_at":"2024-03-04T04:06:07.123456Z","expected_items":2,"expected_logical_bytes":11,)"
              R"("selection_token":"tok+/=","confirmation":"permanently-delete-all-trashed-items"})");
    // A preview without selection_token is refused, so from() has a token to copy.
    EXPECT_FALSE(json::decode<TrashPurgePreview>(
        R"({"previewed_at":"2024-03-04T05:06:07Z","items":2,"nodes":5,"versions":7,"chunk_references":9,)"
        R"("logical_bytes":11})"));
}

TEST(StorageTypes, VersionCleanupRequestWritesRetentionAsNullOrNumber) {
    const std::string all = R"({"mode":"all","previewed_at":"2024-03-04T05:06:07Z","versions":3,)"
                            R"("logical_bytes":4,"effective_retention_days":0})";
    // In mode "all" the request writes retention_days as an explicit null although the preview had
    // none, and effective_retention_days is not carried over.
    EXPECT_EQ(write(VersionCleanupRequest::from(read<VersionCleanupPreview>(all))),
              R"({"mode":"all","retention_days":null,"previewed_at":"2024-03-04T05:06:07.000000Z",)"
              R"("expected_versions":3,"expected_logical_bytes":4,"confirmation":"delete-old-versions"})");
    auto older = read<VersionCleanupPreview>(
        R"({"mode":"older_than","retention_days":30,"previewed_at":"2024-03-04T05:06:07Z","versions":3,)"
        R"("logical_bytes":4,"effective_retention_days":31})");
    // retention_days comes from the preview's retention_days (30), not its
    // effective_retention_days (31).
    EXPECT_EQ(write(VersionCleanupRequest::from(older)),
              R"({"mode":"older_than","retention_days":30,"previewed_at":"2024-03-04T05:06:07.000000Z",)"
              R"("expected_versions":3,"expected_logical_bytes":4,"confirmation":"delete-old-versions"})");
    std::string newest = all;
    // Replaces the five-byte quoted "all" with "newest", so an unknown mode must be refused rather
    // than read as a catch-all.
    newest.replace(newest.find("\"all\""), 5, "\"newest\"");
    EXPECT_FALSE(json::decode<VersionCleanupPreview>(newest));
}

TEST(StorageTypes, VersionCleanupResultPassesTheRetentionTimeOn) {
    auto r = read<VersionCleanupResult>(R"({"mode":"older_than","retention_days":7,"deleted_versions":1,)"
                                        R"("released_logical_bytes":2,"retention_cleanup_after":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(r.retention_days, 7u);
    ASSERT_TRUE(r.retention_cleanup_after);
    // The retention time is kept and printed with six fractional digits.
    EXPECT_EQ(r.retention_cleanup_after->to_string(), "2030-01-01T00:00:00.000000Z");
    auto bare = read<VersionCleanupResult>(R"({"mode":"all","deleted_versions":0,"released_logical_bytes":0})");
    EXPECT_FALSE(bare.retention_days);
    EXPECT_FALSE(bare.retention_cleanup_after);
    // Aggregate order is deleted_items, released_logical_bytes.
    EXPECT_EQ(read<TrashPurgeResult>(R"({"deleted_items":3,"released_logical_bytes":4})"), (TrashPurgeResult{3, 4}));
}

TEST(SearchTypes, HitsAndSnippets) {
    auto hits = read<std::vector<SearchHit>>(R"([{"node":)" + kNode + R"(,"score":1.5},{"node":)" + kNode +
                                             R"(,"score":2,"snippet":null},{"node":)" + kNode +
                                             R"(,"score":0.25,"snippet":"…text…"}])");
    ASSERT_EQ(hits.size(), 3u);
    // An absent snippet and a null snippet both read as none. The integer score 2 is accepted as a
    // double.
    EXPECT_FALSE(hits[0].snippet);
    EXPECT_FALSE(hits[1].snippet);
    EXPECT_EQ(hits[1].score, 2.0);
    EXPECT_EQ(hits[2].snippet, "…text…");
    EXPECT_TRUE(read<std::vector<SearchHit>>("[]").empty());
    // The body must be a bare array, and each hit needs a score.
    EXPECT_FALSE(json::decode<std::vector<SearchHit>>(R"({"hits":[]})"));
    EXPECT_FALSE(json::decode<std::vector<SearchHit>>(R"([{"node":)" + kNode + "}]"));

    auto page = read<IndexSnippetsResponse>(
        R"({"snippets":[{"node_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71","seq":9,"summary":"s","deleted":true}],)"
        R"("next_since":10,"has_more":true})");
    ASSERT_EQ(page.snippets.size(), 1u);
    EXPECT_TRUE(page.snippets[0].deleted);
    EXPECT_EQ(page.next_since, 10u);
    // has_more is required. A repeated key is refused, and node_id must parse as a UUID.
    EXPECT_FALSE(json::decode<IndexSnippetsResponse>(R"({"snippets":[],"next_since":1})"));
    EXPECT_FALSE(json::decode<IndexSnippetsResponse>(R"({"snippets":[],"next_since":1,"has_more":false,"has_more":true})"));
    EXPECT_FALSE(json::decode<IndexSnippetsResponse>(
        R"({"snippets":[{"node_id":"x","seq":1,"summary":"s","deleted":false}],"next_since":1,"has_more":false})"));
}

}  // namespace
}  // namespace lodra
