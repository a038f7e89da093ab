// Node, commit and chunk calls of the API client.
#include "lodra/core/remote/client.hpp"

#include "lodra/common/ids.hpp"

#include <fmt/format.h>

namespace asio = boost::asio;

namespace lodra::remote {
namespace {

// Upper bound on hashes per chunks_check call: 1000 hashes are sent, 1001 are refused locally
// before any request is made.
constexpr std::size_t kMaxCheck = 1000;
// Largest chunk put_chunk accepts, 8 × 1024 × 1024 bytes; a length of 8,388,608 passes and
// 8,388,609 is refused.
constexpr std::uint64_t kMaxChunk = 8'388'608;

// Builds "/nodes/<id>" and appends tail unchanged, so a tail of "/commit" gives
// "/nodes/<id>/commit"; the id is written by its fmt formatter.
std::string node_path(const Uuid& id, std::string_view tail = {}) {
    return fmt::format("/nodes/{}{}", id, tail);
}

}  // namespace

// A plain read: no body and no idempotency key, with the answer decoded as NodeDetail by the
// shared json helper.
asio::awaitable<Result<NodeDetail>> ApiClient::node(Uuid node_id) {
    Result<NodeDetail> r = co_await json<NodeDetail>(http::Method::Get, node_path(node_id));
    co_return r;
}

// The request is serialised before anything is sent, so a record that cannot be encoded returns
// its error without touching the network; the key is optional here and passed on as given.
asio::awaitable<Result<CreateNodeResponse>> ApiClient::create_node(CreateNodeRequest request,
                                                                   std::optional<Uuid> idempotency_key) {
    auto body = ApiClient::body(request);
    if (!body) co_return unexpected(std::move(body).error());
    Result<CreateNodeResponse> r =
        co_await json<CreateNodeResponse>(http::Method::Post, "/nodes", std::move(*body), idempotency_key);
    co_return r;
}

// Unlike create_node, the caller must supply the idempotency key for a commit.
asio::awaitable<Result<CommitResponse>> ApiClient::commit(Uuid node_id, CommitRequest request,
                                                          Uuid idempotency_key) {
    auto body = ApiClient::body(request);
    if (!body) co_return unexpected(std::move(body).error());
    Result<CommitResponse> r = co_await json<CommitResponse>(http::Method::Post, node_path(node_id, "/commit"),
                                                             std::move(*body), idempotency_key);
    co_return r;
}

asio::awaitable<Result<NodeMutationResponse>> ApiClient::update_node(Uuid node_id, UpdateNodeRequest request,
                                                                     Uuid idempotency_key) {
    auto body = ApiClient::body(request);
    if (!body) co_return unexpected(std::move(body).error());
    Result<NodeMutationResponse> r = co_await json<NodeMutationResponse>(
        http::Method::Patch, node_path(node_id), std::move(*body), idempotency_key);
    co_return r;
}

// nullptr stands for "no body"; only the method, path and key identify the deletion.
asio::awaitable<Result<NodeMutationResponse>> ApiClient::delete_node(Uuid node_id, Uuid idempotency_key) {
    Result<NodeMutationResponse> r =
        co_await json<NodeMutationResponse>(http::Method::Delete, node_path(node_id), nullptr, idempotency_key);
    co_return r;
}

// The key is made inside the call, so each restore_node call carries its own key and a caller
// cannot repeat one across calls.
asio::awaitable<Result<NodeMutationResponse>> ApiClient::restore_node(Uuid node_id) {
    const Uuid key = ids::new_id();
    Result<NodeMutationResponse> r =
        co_await json<NodeMutationResponse>(http::Method::Post, node_path(node_id, "/restore"), nullptr, key);
    co_return r;
}

// An empty list is answered with a default response and no request, and the hashes are moved into
// the request record.
asio::awaitable<Result<ChunkCheckResponse>> ApiClient::chunks_check(std::vector<ChunkHash> hashes) {
    if (hashes.empty()) co_return ChunkCheckResponse{};
    if (hashes.size() > kMaxCheck) co_return unexpected(Error::invalid("at most 1000 hashes per check"));
    auto body = ApiClient::body(ChunkCheckRequest{std::move(hashes)});
    if (!body) co_return unexpected(std::move(body).error());
    Result<ChunkCheckResponse> r =
        co_await json<ChunkCheckResponse>(http::Method::Post, "/chunks/check", std::move(*body));
    co_return r;
}

// Uploads length bytes of the file at path starting at offset, streamed as a file range under the
// given pace. It goes through send rather than json, so the answer body is never decoded; only
// success or failure is reported.
asio::awaitable<Result<void>> ApiClient::put_chunk(ChunkHash hash, std::string path, std::uint64_t offset,
                                                   std::uint64_t length, std::shared_ptr<http::BodyPace> pace) {
    if (length == 0 || length > kMaxChunk) co_return unexpected(Error::invalid("chunk size must be 1 byte to 8 MiB"));
    ApiCall call;
    call.method = http::Method::Put;
    call.path = fmt::format("/chunks/{}", hash);
    call.file = http::FileRange{std::move(path), offset, length, std::move(pace)};
    call.headers.push_back({"Content-Type", "application/octet-stream"});
    // chunk_gate_ is the same gate get_chunk uses, so uploads and downloads of chunks pass through
    // one gate.
    Result<http::Response> answer = co_await send(std::move(call), chunk_gate_);
    if (!answer) co_return unexpected(std::move(answer).error());
    co_return Result<void>();
}

asio::awaitable<Result<http::Response>> ApiClient::get_chunk(ChunkHash hash, std::string grant,
                                                             std::uint64_t offset) {
    // A grant that cannot be a header value is refused like one the server would not honour,
    // so the download side renews it instead of sending it.
    if (!token_is_header_safe(grant)) {
        co_return unexpected(
            Error::local_api(ErrorCode::ChunkGrantInvalid, 403, "the chunk grant contains illegal characters"));
    }
    ApiCall call;
    call.method = http::Method::Get;
    call.path = fmt::format("/chunks/{}", hash);
    call.headers.push_back({"X-Chunk-Grant", std::move(grant)});
    // Resumes from a byte position; for offset 4096 the header is "bytes=4096-", and offset 0
    // sends no Range at all.
    if (offset > 0) call.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    Result<http::Response> answer = co_await send(std::move(call), chunk_gate_);
    if (!answer) co_return unexpected(std::move(answer).error());
    // Any answer other than 206 Partial Content is not a body starting at offset, so appending it
    // to a partly downloaded chunk would mix data; it is refused.
    if (offset > 0 && answer->status() != 206) co_return unexpected(Error::protocol("server ignored the Range header"));
    // The response is handed back with its body still unread, for the caller to stream.
    co_return std::move(*answer);
}

// Reads the "missing" array from the details of an API refusal. A non-API error, or an absent or
// non-array entry, yields an empty list. Entries that are not strings or do not parse as hashes
// are skipped, and collection stops at 100,000 hashes.
std::vector<ChunkHash> missing_chunks(const Error& refused) {
    constexpr std::size_t kMaxMissing = 100'000;
    std::vector<ChunkHash> out;
    const ApiError* api = refused.as_api();
    if (api == nullptr) return out;
    const json::Value* missing = api->details.find("missing");
    if (missing == nullptr || !missing->is_array()) return out;
    for (const json::Value& v : missing->as_array()) {
        if (!v.is_string()) continue;
        auto h = ChunkHash::from_str(v.as_string());
        if (!h) continue;
        out.push_back(*h);
        if (out.size() == kMaxMissing) break;
    }
    return out;
}

}  // namespace lodra::remote
