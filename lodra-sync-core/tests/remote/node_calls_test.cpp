#include "api_fixture.hpp"

#include "lodra/common/ids.hpp"

namespace lodra::testing {
namespace {

using devserver::Response;

const std::string kMutation = R"({"node":)" + node_json() + R"(,"changelog_seq":7})";

class NodeCallsTest : public ApiFixture {};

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
    const std::string version = R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a79","node_id":")" + std::string(kNodeId) +
                                R"(","seq":2,"size_bytes":3,"content_hash":")" + ChunkHash::of("abc").to_string() +
                                R"(","created_at":"2024-01-02T03:04:05Z"})";
    auto& router = server.router();
    router.script("POST", "/api/v1/nodes/{id}/commit",
                  {Response::error(503, "UNAVAILABLE", "busy"),
                   Response::json(200, R"({"node":)" + node_json() + R"(,"version":)" + version + R"(,"changelog_seq":3})")});
    router.script("PATCH", "/api/v1/nodes/{id}", {Response::json(200, kMutation)});
    router.script("DELETE", "/api/v1/nodes/{id}", {Response::json(200, kMutation)});
    router.script("POST", "/api/v1/nodes", {Response::json(201, R"({"node":)" + node_json() + R"(,"changelog_seq":1})")});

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
    for (const auto& r : sent) EXPECT_EQ(r.header("Idempotency-Key"), key.to_string()) << r.method << " " << r.path;
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_TRUE(sent[1].body.ends_with(R"("base_version_id":null})")) << sent[1].body;
    EXPECT_EQ(sent[2].body, R"({"name":"b.txt"})");
    EXPECT_EQ(sent[2].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[4].body, R"({"space_id":")" + std::string(kNodeId) + R"(","parent_id":")" + std::string(kNodeId) +
                                R"(","name":"new","kind":"folder","modified_at":"1970-01-01T00:00:00.000000Z"})");
}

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
    EXPECT_TRUE(remote::missing_chunks(refused(fmt::format(R"({{"missing":["{}",7]}})", upper))).empty());
    EXPECT_TRUE(remote::missing_chunks(refused(R"({"missing":"x"})")).empty());
    EXPECT_TRUE(remote::missing_chunks(refused("{}")).empty());
    EXPECT_TRUE(remote::missing_chunks(Error::network("down")).empty());
}

}  // namespace
}  // namespace lodra::testing
