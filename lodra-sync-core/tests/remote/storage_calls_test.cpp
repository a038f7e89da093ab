/*
 * Exercises the remote API's storage calls against the development server: version cleanup, trash
 * listing and purge, and usage. StorageCallsTest scripts raw router responses and inspects the
 * recorded requests for query strings, JSON bodies and Idempotency-Key headers. StorageModelTest
 * installs the server's storage model, so previews and executions act on real state. Cleanup and
 * purge-all follow a preview-then-execute order: the execute body echoes the preview's counts and
 * timestamp, and the server answers ConfirmationMismatch if the state changed in between.
 * validate_cleanup_selection rejects bad selections locally, before any request is sent.
 */
#include "api_fixture.hpp"

#include "lodra/common/ids.hpp"
#include "lodra/devserver/storage.hpp"

namespace lodra::testing {
namespace {

using devserver::Response;
using remote::validate_cleanup_selection;

class StorageCallsTest : public ApiFixture {};

// OlderThan needs days in 1..3650 inclusive, and a missing value counts as out of range. All takes
// no days at all, so even 0 is refused, with a separate message.
TEST(CleanupSelection, RetentionDaysMustFitTheMode) {
    constexpr auto older = VersionCleanupMode::OlderThan;
    constexpr auto all = VersionCleanupMode::All;
    const std::string range = "retention days must be between 1 and 3650";
    const std::string forbidden = "retention days are forbidden for all versions";
    struct Case {
        VersionCleanupMode mode;
        std::optional<std::uint32_t> days;
        std::string error;  // empty: accepted
    };
    for (const Case& c : {Case{older, 1, ""}, Case{older, 3650, ""}, Case{older, 0, range}, Case{older, 3651, range},
                          Case{older, std::nullopt, range}, Case{all, std::nullopt, ""}, Case{all, 0, forbidden},
                          Case{all, 30, forbidden}}) {
        auto r = validate_cleanup_selection(c.mode, c.days);
        if (c.error.empty()) {
            // The days value is printed only to identify a failing case; nullopt prints as 0.
            EXPECT_TRUE(r) << c.days.value_or(0);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(Error::Kind::Invalid));
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// The All preview with days is refused before sending, so only the OlderThan request is recorded.
// The later All preview without days leaves retention_days out of the query.
TEST_F(StorageCallsTest, CleanupPreviewPathsAndRefusedSelections) {
    const std::string preview = R"({"mode":"older_than","retention_days":30,"previewed_at":"2024-03-04T05:06:07Z",)"
                                R"("versions":3,"logical_bytes":4,"effective_retention_days":30})";
    server.router().fallback("GET", "/api/v1/users/me/version-cleanup", Response::json(200, preview));
    ASSERT_TRUE(run(api->preview_version_cleanup(VersionCleanupMode::OlderThan, 30)));
    EXPECT_FALSE(run(api->preview_version_cleanup(VersionCleanupMode::All, 30)));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/v1/users/me/version-cleanup?mode=older_than&retention_days=30");
    server.router().fallback("GET", "/api/v1/users/me/version-cleanup",
                             Response::json(200, R"({"mode":"all","previewed_at":"2024-03-04T05:06:07Z",)"
                                                 R"("versions":3,"logical_bytes":4,"effective_retention_days":0})"));
    ASSERT_TRUE(run(api->preview_version_cleanup(VersionCleanupMode::All, std::nullopt)));
    EXPECT_EQ(requests().at(1).target, "/api/v1/users/me/version-cleanup?mode=all");

    // This preview pairs All with 7 retention days, a combination validate_cleanup_selection
    // rejects. Execute must refuse it without sending, which the recorder confirms by still
    // holding only the two earlier requests.
    VersionCleanupPreview bad{VersionCleanupMode::All, 7, Timestamp(0), 1, 1, 7};
    auto refused = run(api->execute_version_cleanup(bad, ids::new_id()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "retention days are forbidden for all versions");
    EXPECT_EQ(server.recorder().size(), 2u);
}

// The scripted 503 makes the cleanup execution go out twice, and both sends must carry the
// identical body. Both executions use one key, so every recorded request can be checked against
// it.
TEST_F(StorageCallsTest, ExecutionsSendThePreviewWithOneKeyAcrossRetries) {
    server.router().script("POST", "/api/v1/users/me/version-cleanup",
                           {Response::error(503, "UNAVAILABLE", "busy"),
                            Response::json(200, R"({"mode":"older_than","retention_days":30,"deleted_versions":3,)"
                                                R"("released_logical_bytes":4})")});
    server.router().script("POST", "/api/v1/users/me/trash/purge-all",
                           {Response::error(409, "CONFIRMATION_MISMATCH", "changed")});
    const Uuid key = ids::new_id();
    // Timestamp(1'000'000) is one million microseconds, which the body renders as one second past
    // the epoch with six fractional digits. The last value, 31, does not appear in the body.
    VersionCleanupPreview preview{VersionCleanupMode::OlderThan, 30, Timestamp(1'000'000), 3, 4, 31};
    auto done = run(api->execute_version_cleanup(preview, key));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->deleted_versions, 3u);
    // Only the timestamp, the first count (1), the sixth field (5) and the selection token reach
    // the purge body as expected_items, expected_logical_bytes and selection_token; the values 2,
    // 3 and 4 are not sent.
    TrashPurgePreview trash{Timestamp(0), 1, 2, 3, 4, 5, "sel"};
    auto refused = run(api->execute_trash_purge(trash, key));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_api(ErrorCode::ConfirmationMismatch));

    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // Three requests: the cleanup, its retry and the refused purge. Each one carries the key
    // unchanged.
    for (const auto& r : sent) EXPECT_EQ(r.header("Idempotency-Key"), key.to_string());
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[1].body, R"({"mode":"older_than","retention_days":30,"previewed_at":"1970-01-01T00:00:01.000000Z",)"
                            R"("expected_versions":3,"expected_logical_bytes":4,"confirmation":"delete-old-versions"})");
    EXPECT_EQ(sent[2].body, R"({"previewed_at":"1970-01-01T00:00:00.000000Z","expected_items":1,)"
                            R"("expected_logical_bytes":5,"selection_token":"sel",)"
                            R"("confirmation":"permanently-delete-all-trashed-items"})");
}

// Page tokens are percent-encoded except for letters, digits and '-', '.', '_', '~', so '/', '+'
// and '=' become %2F, %2B and %3D. An empty token still sends an empty page_token, whereas nullopt
// omits the parameter. Listing sends no Idempotency-Key.
TEST_F(StorageCallsTest, TrashPagesEncodeTheToken) {
    server.router().fallback("GET", "/api/v1/users/me/trash", Response::json(200, R"({"items":[]})"));
    ASSERT_TRUE(run(api->trash(std::nullopt)));
    ASSERT_TRUE(run(api->trash("a/b+c=-._~Z9")));
    ASSERT_TRUE(run(api->trash("")));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/api/v1/users/me/trash?limit=200");
    EXPECT_EQ(sent[1].target, "/api/v1/users/me/trash?limit=200&page_token=a%2Fb%2Bc%3D-._~Z9");
    EXPECT_EQ(sent[2].target, "/api/v1/users/me/trash?limit=200&page_token=");
    for (const auto& r : sent) EXPECT_FALSE(r.header("Idempotency-Key"));
}

// Both a bodiless 204 and a 200 whose body is not JSON count as success for a single-entry purge,
// so the result does not depend on the body.
TEST_F(StorageCallsTest, PurgeOfOneEntryAcceptsAnySuccess) {
    Response with_body = Response::json(200, "not json at all");
    server.router().script("DELETE", "/api/v1/users/me/trash/{id}", {Response::empty(204), with_body});
    const Uuid key = ids::new_id();
    EXPECT_TRUE(run(api->purge_trash_item(node_id(), key)));
    EXPECT_TRUE(run(api->purge_trash_item(node_id(), key)));
    EXPECT_EQ(requests().at(0).path, "/api/v1/users/me/trash/" + std::string(kNodeId));
    EXPECT_EQ(requests().at(0).header("Idempotency-Key"), key.to_string());
}

// The second body holds only user_id, so decoding fails with a Protocol error that carries the
// reader's missing-field text. In the first body, a null quota_bytes decodes to an empty optional.
TEST_F(StorageCallsTest, UsageDecodesOrFailsWithTheReadersMessage) {
    server.router().script("GET", "/api/v1/users/me/usage",
                           {Response::json(200, R"({"user_id":")" + std::string(kNodeId) +
                                                    R"(","email":"a@b.c","display_name":"A","current_bytes":1,)"
                                                    R"("version_bytes":2,"trash_bytes":3,"used_bytes":6,"quota_bytes":null})"),
                            Response::json(200, R"({"user_id":")" + std::string(kNodeId) + R"("})")});
    auto u = run(api->usage());
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->used_bytes, 6u);
    EXPECT_FALSE(u->quota_bytes);
    auto bad = run(api->usage());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(Error::Kind::Protocol));
    EXPECT_NE(bad.error().message().find("missing field"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace lodra::testing

namespace lodra::testing {
namespace {

// The calls against the development server's own storage model.
class StorageModelTest : public ApiFixture {
protected:
    // The storage handlers are installed on the router only after the base fixture has set up the
    // server, and the model's clock is pinned to now so retention ages are fixed.
    void SetUp() override {
        ApiFixture::SetUp();
        storage.install(server.router());
        storage.set_now(now);
    }

    // The node id differs from the fixture's only in its last byte, so each n from 0 to 255 gives
    // a distinct id. bytes is what previews sum into logical_bytes, for example 10 + 20 = 30
    // below.
    TrashItem trashed(std::uint8_t n, std::uint64_t bytes) {
        auto node = json::decode<Node>(node_json(R"(,"deleted_at":"2024-02-02T00:00:00Z")")).value();
        Uuid::Bytes b = node.id.bytes();
        b[15] = n;
        node.id = Uuid(b);
        return TrashItem{node, n, bytes};
    }

    // Microseconds since the epoch; version ages below are offsets from this value.
    Timestamp now{1'700'000'000'000'000};
    devserver::StorageApi storage{server.model()};
};

TEST_F(StorageModelTest, TrashPagesRestoreAndPurge) {
    // 201 items against a page limit of 200 give one full page with a next token, then a final
    // page of one item with no token.
    for (std::uint8_t i = 1; i <= 201; ++i) storage.add_trash(trashed(i, i));
    auto first = run(api->trash(std::nullopt));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->items.size(), 200u);
    ASSERT_TRUE(first->next_page_token);
    auto last = run(api->trash(first->next_page_token));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->items.size(), 1u);
    EXPECT_FALSE(last->next_page_token);

    const Uuid key = ids::new_id();
    auto restored = run(api->restore_trash_item(first->items[0].node.id, key));
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_FALSE(restored->node.deleted_at);
    // Repeating the restore with the same key replays the first outcome, down to its
    // changelog_seq. The second purge uses a fresh key and finds the item already gone. That
    // leaves 201 - 1 restored - 1 purged = 199 items.
    auto again = run(api->restore_trash_item(first->items[0].node.id, key));  // replayed, not refused
    ASSERT_TRUE(again);
    EXPECT_EQ(again->changelog_seq, restored->changelog_seq);
    EXPECT_TRUE(run(api->purge_trash_item(first->items[1].node.id, ids::new_id())));
    auto gone = run(api->purge_trash_item(first->items[1].node.id, ids::new_id()));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_api(ErrorCode::NotFound));
    EXPECT_EQ(storage.trash().size(), 199u);
}

TEST_F(StorageModelTest, PurgeAllNeedsAnUnchangedPreview) {
    storage.add_trash(trashed(1, 10));
    storage.add_trash(trashed(2, 20));
    auto preview = run(api->preview_trash_purge());
    ASSERT_TRUE(preview) << preview.error().to_string();
    EXPECT_EQ(preview->items, 2u);
    EXPECT_EQ(preview->logical_bytes, 30u);
    // A third item added after the preview makes the preview's 2 items and 30 bytes stale. The
    // fresh preview covers 3 items and 10 + 20 + 5 = 35 bytes.
    storage.add_trash(trashed(3, 5));
    auto stale = run(api->execute_trash_purge(*preview, ids::new_id()));
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is_api(ErrorCode::ConfirmationMismatch));

    auto fresh = run(api->preview_trash_purge());
    ASSERT_TRUE(fresh);
    auto done = run(api->execute_trash_purge(*fresh, ids::new_id()));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->deleted_items, 3u);
    EXPECT_EQ(done->released_logical_bytes, 35u);
    EXPECT_TRUE(storage.trash().empty());
}

TEST_F(StorageModelTest, VersionCleanupRemovesWhatWasPreviewed) {
    // One day is 86'400'000'000 microseconds. A 30-day retention selects only the 40-day-old
    // version (100 bytes), which leaves the 10-day-old one (7 bytes).
    constexpr std::int64_t day = 86'400'000'000;
    storage.add_old_version(Timestamp(now.micros() - 40 * day), 100);
    storage.add_old_version(Timestamp(now.micros() - 10 * day), 7);
    auto preview = run(api->preview_version_cleanup(VersionCleanupMode::OlderThan, 30));
    ASSERT_TRUE(preview) << preview.error().to_string();
    EXPECT_EQ(preview->versions, 1u);
    EXPECT_EQ(preview->logical_bytes, 100u);
    auto done = run(api->execute_version_cleanup(*preview, ids::new_id()));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->deleted_versions, 1u);
    EXPECT_TRUE(done->retention_cleanup_after);
    EXPECT_EQ(storage.old_versions(), 1u);

    auto all = run(api->preview_version_cleanup(VersionCleanupMode::All, std::nullopt));
    ASSERT_TRUE(all);
    // Adding a version after the All preview makes it stale, so the execution is refused. Usage
    // then counts 7 + 1 = 8 version bytes.
    storage.add_old_version(now, 1);
    auto stale = run(api->execute_version_cleanup(*all, ids::new_id()));
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is_api(ErrorCode::ConfirmationMismatch));

    auto usage = run(api->usage());
    ASSERT_TRUE(usage) << usage.error().to_string();
    EXPECT_EQ(usage->version_bytes, 8u);
    EXPECT_EQ(usage->email, "a@example.org");
}

}  // namespace
}  // namespace lodra::testing
