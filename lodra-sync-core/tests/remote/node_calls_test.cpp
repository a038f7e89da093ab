/*
 * Exercises the remote API client's node calls in two ways: first against routes scripted with
 * fixed responses, then against the development server's in-memory node model wired onto the same
 * router. Each test issues calls through `run` and then inspects the requests the fixture
 * recorded, checking paths, bodies and the Idempotency-Key header. The scripted tests show that a
 * caller-supplied key is repeated on every attempt, including a retry after a 503, while restore
 * makes one key per call. The model tests take a node through missing chunks, creation, replay,
 * conflicts, size limits, legal hold, rename, delete and restore.
 */
#include "api_fixture.hpp"

#include "lodra/common/ids.hpp"
#include "lodra/devserver/api.hpp"
#include "lodra/devserver/nodes.hpp"

namespace lodra::testing {
namespace {

using devserver::Response;

// Mutation response body shared by the scripted PATCH, DELETE and restore routes; its
// changelog_seq is never checked.
const std::string kMutation = R"({"node":)" + node_json() + R"(,"changelog_seq":7})";

class NodeCallsTest : public ApiFixture {};

// A detail response without a "version" field leaves `version` empty, and a plain read sends no
// Idempotency-Key.
TEST_F(NodeCallsTest, NodeDetailWithoutVersionIsRead) {
    server.router().script("GET", "/api/v1/nodes/{id}",
                           {Response::json(200, R"({"node":)" + node_json() + R"(,"chunk_grant":"g"})")});
    auto r = run(api->node(node_id()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->version);
    EXPECT_EQ(r->chunk_grant, "g");
    EXPECT_EQ(requests().at(0).path, "/api/v1/nodes/" + std::string(kNodeId));
    EXPECT_FALSE(requests().at(0).header("Idempotency-Key"));
}

TEST_F(NodeCallsTest, ChangingCallsSendTheirKeysOnEveryAttempt) {
    const Uuid key = ids::new_id();
    // Version object for the commit's second, successful answer; its seq 2 is what the assertion
    // on `committed->version.seq` reads back.
    const std::string version = R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a79","node_id":")" + std::string(kNodeId) +
                                R"(","seq":2,"size_bytes":3,"content_hash":")" + ChunkHash::of("abc").to_string() +
                                R"(","created_at":"2024-01-02T03:04:05Z"})";
    auto& router = server.router();
    // The first commit attempt answers 503 so the client retries, which makes five recorded
    // requests from four calls.
    router.script("POST", "/api/v1/nodes/{id}/commit",
                  {Response::error(503, "UNAVAILABLE", "busy"),
                   Response::json(200, R"({"node":)" + node_json() + R"(,"version":)" + version + R"(,"changelog_seq":3})")});
    router.script("PATCH", "/api/v1/nodes/{id}", {Response::json(200, kMutation)});
    router.script("DELETE", "/api/v1/nodes/{id}", {Response::json(200, kMutation)});
    router.script("POST", "/api/v1/nodes", {Response::json(201, R"({"node":)" + node_json() + R"(,"changelog_seq":1})")});

    // Size 3 and a single manifest entry for "abc"; the empty last member is what serializes as
    // "base_version_id":null.
    CommitRequest commit{Timestamp(0), 3, ChunkHash::of("abc"), {{ChunkHash::of("abc"), 3, 0}}, std::nullopt};
    auto committed = run(api->commit(node_id(), commit, key));
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(committed->version.seq, 2u);
    ASSERT_TRUE(run(api->update_node(node_id(), UpdateNodeRequest{"b.txt", std::nullopt}, key)));
    ASSERT_TRUE(run(api->delete_node(node_id(), key)));
    CreateNodeRequest create{node_id(), node_id(), "new", NodeKind::Folder, Timestamp(0), {}, {}, {}, {}};
    ASSERT_TRUE(run(api->create_node(create, key)));

    auto sent = requests();
    ASSERT_EQ(sent.size(), 5u);
    // All five requests, the retried commit included, carry the caller's key unchanged.
    for (const auto& r : sent) EXPECT_EQ(r.header("Idempotency-Key"), key.to_string()) << r.method << " " << r.path;
    // The retry resends the identical body rather than a different one.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_TRUE(sent[1].body.ends_with(R"("base_version_id":null})")) << sent[1].body;
    // Only the set field of UpdateNodeRequest is serialized; the empty optional is left out.
    EXPECT_EQ(sent[2].body, R"({"name":"b.txt"})");
    EXPECT_EQ(sent[2].header("Content-Type"), "application/json");
    // Empty optional members of CreateNodeRequest are omitted, and Timestamp(0) is written as the
    // epoch with six fractional digits.
    EXPECT_EQ(sent[4].body, R"({"space_id":")" + std::string(kNodeId) + R"(","parent_id":")" + std::string(kNodeId) +
                                R"(","name":"new","kind":"folder","modified_at":"1970-01-01T00:00:00.000000Z"})");
}

// restore_node takes no key: the 500 on the first call is retried under the same generated key,
// and the second call generates a fresh one, hence three requests.
TEST_F(NodeCallsTest, RestoreMakesOneKeyPerCall) {
    server.router().script("POST", "/api/v1/nodes/{id}/restore",
                           {Response::error(500, "INTERNAL", "x"), Response::json(200, kMutation),
                            Response::json(200, kMutation)});
    ASSERT_TRUE(run(api->restore_node(node_id())));
    ASSERT_TRUE(run(api->restore_node(node_id())));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_TRUE(sent[0].header("Idempotency-Key"));
    EXPECT_EQ(sent[0].header("Idempotency-Key"), sent[1].header("Idempotency-Key"));
    EXPECT_NE(sent[1].header("Idempotency-Key"), sent[2].header("Idempotency-Key"));
}

// missing_chunks reads the "missing" array of a validation error's details, keeping lowercase hash
// strings in their order and skipping numbers, null and the upper-cased hash; input b, 5,
// UPPER(a), null, a gives {b, a}.
TEST(MissingChunks, KeepsValidHashesInOrder) {
    const ChunkHash a = ChunkHash::of("a"), b = ChunkHash::of("b");
    std::string upper = a.to_string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto refused = [](std::string details) {
        auto obj = json::decode<json::Object>(details);
        EXPECT_TRUE(obj);
        return Error::api(ApiError{ErrorCode::ValidationError, 400, "missing chunks", std::nullopt, *obj});
    };
    EXPECT_EQ(remote::missing_chunks(refused(fmt::format(R"({{"missing":["{}",5,"{}",null,"{}"]}})", b, upper, a))),
              (std::vector<ChunkHash>{b, a}));
    // A list holding only unusable entries, a non-array "missing", no "missing" key, or a non-API
    // error all yield an empty list.
    EXPECT_TRUE(remote::missing_chunks(refused(fmt::format(R"({{"missing":["{}",7]}})", upper))).empty());
    EXPECT_TRUE(remote::missing_chunks(refused(R"({"missing":"x"})")).empty());
    EXPECT_TRUE(remote::missing_chunks(refused("{}")).empty());
    EXPECT_TRUE(remote::missing_chunks(Error::network("down")).empty());
}

}  // namespace
}  // namespace lodra::testing

namespace lodra::testing {
namespace {

// The node calls against the development server's node model.
class NodeModelTest : public ApiFixture {
protected:
    // Installs the model's API routes and node routes on the fixture's router, then makes one
    // space the user may write and one the user may only read.
    void SetUp() override {
        ApiFixture::SetUp();
        model.install(server.router());
        nodes.install(server.router());
        space = model.add_space(SpaceKind::Personal, "Mine", {{user_id, Permission::Write}});
        read_only = model.add_space(SpaceKind::Team, "Theirs", {{user_id, Permission::Read}});
    }

    // A file request for `content` stored as one chunk.
    CreateNodeRequest file(std::string name, std::string_view content) {
        // The single manifest entry spans the whole content, so size, content hash and manifest
        // all derive from `content`.
        const ChunkHash h = ChunkHash::of(content);
        return {space.id, space.root_node_id, std::move(name), NodeKind::File, Timestamp(0), content.size(), h,
                std::vector<ChunkManifestEntry>{{h, static_cast<std::uint32_t>(content.size()), 0}}, std::nullopt};
    }

    // Size, hash and manifest come from file(); `base` is the version the commit claims to follow,
    // std::nullopt for none.
    CommitRequest commit_of(std::string_view content, std::optional<Uuid> base) {
        auto f = file("", content);
        return {Timestamp(0), *f.size, *f.content_hash, *f.manifest, base};
    }

    // Declared before `nodes`, whose initializer takes it; members are initialized in declaration
    // order.
    devserver::Api model{server.model()};
    devserver::NodeRoutes nodes{server.model(), model, chunks};
    Space space;
    Space read_only;
};

// The first create is refused because chunk "hello" is not stored yet, and the refusal names that
// hash; after storing it, a retry with the same key succeeds, and a third call with that key
// replays the same node.
TEST_F(NodeModelTest, CreateUploadsMissingChunksAndDownloadsWithTheGrant) {
    const Uuid key = ids::new_id();
    auto refused = run(api->create_node(file("a.txt", "hello"), key));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_api(ErrorCode::ValidationError));
    EXPECT_EQ(remote::missing_chunks(refused.error()), std::vector<ChunkHash>{ChunkHash::of("hello")});
    chunks.put("hello");
    auto created = run(api->create_node(file("a.txt", "hello"), key));  // the same job, the same key
    ASSERT_TRUE(created) << created.error().to_string();
    ASSERT_TRUE(created->version);
    EXPECT_EQ(created->version->seq, 1u);
    auto replayed = run(api->create_node(file("a.txt", "hello"), key));
    ASSERT_TRUE(replayed) << replayed.error().to_string();
    EXPECT_EQ(replayed->node.id, created->node.id);

    auto detail = run(api->node(created->node.id));
    ASSERT_TRUE(detail) << detail.error().to_string();
    ASSERT_TRUE(detail->version && detail->version->manifest && detail->chunk_grant);
    // The third argument 1 makes the chunk body start one byte in, so "hello" reads back as "ello"
    // under the cap of 100.
    auto body = run(api->get_chunk((*detail->version->manifest)[0].hash, *detail->chunk_grant, 1));
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*run(remote::read_capped(*body, 100)), "ello");

    // A fresh key with a name already in use gets NameTaken, whose details identify the node
    // holding the name.
    auto taken = run(api->create_node(file("a.txt", "hello"), ids::new_id()));
    ASSERT_FALSE(taken);
    ASSERT_TRUE(taken.error().is_api(ErrorCode::NameTaken));
    auto d = json::decode_value<NameTakenDetails>(taken.error().as_api()->details);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->existing_node.id, created->node.id);

    CreateNodeRequest folder{read_only.id, read_only.root_node_id, "f", NodeKind::Folder, Timestamp(0), {}, {}, {}, {}};
    EXPECT_TRUE(run(api->create_node(folder, std::nullopt)).error().is_api(ErrorCode::ReadOnlySpace));
    folder.space_id = space.id;
    folder.parent_id = created->node.id;  // a file is no parent
    // A file used as parent is reported as NotFound.
    EXPECT_TRUE(run(api->create_node(folder, std::nullopt)).error().is_api(ErrorCode::NotFound));
}

// Refusals are checked in turn before a commit succeeds: no base gives Conflict naming v1, a size
// limit of 5 below the 11 bytes of "version two" gives FileTooLarge, and a quota of 5 gives
// QuotaExceeded.
TEST_F(NodeModelTest, CommitsNeedTheCurrentBaseAndRespectLimits) {
    chunks.put("v1");
    chunks.put("version two");
    auto created = run(api->create_node(file("b.txt", "v1"), ids::new_id()));
    ASSERT_TRUE(created) << created.error().to_string();
    const Uuid id = created->node.id;
    const Uuid v1 = created->version->id;

    auto stale = run(api->commit(id, commit_of("version two", std::nullopt), ids::new_id()));
    ASSERT_FALSE(stale);
    ASSERT_TRUE(stale.error().is_api(ErrorCode::Conflict));
    auto conflict = json::decode_value<ConflictDetails>(stale.error().as_api()->details);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->current_version_id, v1);

    nodes.set_max_file_size(5);
    EXPECT_TRUE(run(api->commit(id, commit_of("version two", v1), ids::new_id())).error().is_api(ErrorCode::FileTooLarge));
    nodes.set_max_file_size(1000);
    nodes.set_quota(5);
    EXPECT_TRUE(run(api->commit(id, commit_of("version two", v1), ids::new_id())).error().is_api(ErrorCode::QuotaExceeded));
    nodes.set_quota(std::nullopt);
    auto committed = run(api->commit(id, commit_of("version two", v1), ids::new_id()));
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(committed->version.seq, 2u);
    // The node's size follows the new version: "version two" is 11 bytes.
    EXPECT_EQ(committed->node.size_bytes, 11u);

    // A legal hold refuses deletion; lifting it lets rename and delete go through.
    nodes.set_legal_hold(id, true);
    EXPECT_TRUE(run(api->delete_node(id, ids::new_id())).error().is_api(ErrorCode::LegalHold));
    nodes.set_legal_hold(id, false);
    auto renamed = run(api->update_node(id, UpdateNodeRequest{"c.txt", std::nullopt}, ids::new_id()));
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(renamed->node.name, "c.txt");
    auto deleted = run(api->delete_node(id, ids::new_id()));
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->node.deleted_at);
    // A deleted node refuses commits even with the current base, answering NotFound.
    EXPECT_TRUE(run(api->commit(id, commit_of("v1", committed->version.id), ids::new_id())).error().is_api(ErrorCode::NotFound));
    auto restored = run(api->restore_node(id));
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_FALSE(restored->node.deleted_at);
    // Restore clears deleted_at and is recorded at a later changelog position than the delete.
    EXPECT_GT(restored->changelog_seq, deleted->changelog_seq);
}

}  // namespace
}  // namespace lodra::testing
