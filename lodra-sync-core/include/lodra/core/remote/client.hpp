#pragma once

#include "lodra/common/json/codec.hpp"
#include "lodra/common/search_types.hpp"
#include "lodra/common/storage_types.hpp"
#include "lodra/common/types.hpp"
#include "lodra/common/uuid.hpp"
#include "lodra/core/error.hpp"
#include "lodra/core/remote/backoff.hpp"
#include "lodra/core/remote/http.hpp"
#include "lodra/core/remote/tls.hpp"
#include "lodra/core/rt/clock.hpp"
#include "lodra/core/rt/shutdown.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lodra::remote {

// A validated server address: a host (name or IP literal) with an optional port, https unless
// the host is loopback. Immutable value.
struct ServerUrl {
    std::string url;     // normalised origin, e.g. "https://Host.Example" or "http://127.0.0.1:8080"
    std::string host;    // as typed; an IPv6 literal keeps its brackets
    std::uint16_t port = 443;
    bool https = true;

    // Parses what the user typed at sign-in; failures are Invalid errors.
    static Result<ServerUrl> parse(std::string_view text);

    friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// The rest of `text` after `prefix` when its first bytes equal `prefix` under ASCII case folding.
std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix);

// The device token: an immutable text shared by every copy. Never validated on creation; it is
// checked only when it goes into a header. Deliberately not printable.
class Token {
public:
    static Token make(std::string_view text) {
        return Token(std::make_shared<const std::string>(text));
    }
    const std::string& expose() const noexcept { return *text_; }

private:
    explicit Token(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
    std::shared_ptr<const std::string> text_;
};

struct ClientConfig {
    std::string user_agent = "orvanta-sync-core/0.1.7";
    std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
    std::chrono::nanoseconds retry_max = std::chrono::seconds(300);
    std::uint32_t max_attempts = 3;  // attempts of one request in all, the first included

    static ClientConfig defaults() { return {}; }
};

// Caps on answer bodies read before decoding.
inline constexpr std::uint64_t kJsonAnswerCap = 33'554'432;  // a successful JSON answer
inline constexpr std::uint64_t kErrorAnswerCap = 65'536;     // an error answer
inline constexpr std::uint64_t kTicketAnswerCap = 4'096;     // the browser sign-in ticket

// One request as the retry loop sees it. Everything here is reused unchanged on every attempt.
struct ApiCall {
    http::Method method = http::Method::Get;
    std::string path;  // under the API base, starting with "/", query already encoded
    std::shared_ptr<const std::string> json;    // sent with "content-type: application/json"
    std::optional<http::FileRange> file;        // a binary body read from a file on each attempt
    std::vector<http::Header> headers;          // extra headers (chunk calls)
    std::optional<Uuid> idempotency_key;
};

// The API client of one connection. Shared by reference count between the engine's tasks;
// everything is fixed after construction except the two gates.
class ApiClient {
public:
    // Builds the client for `server`. `clock` must outlive it; it drives the back-off waits.
    static Result<std::shared_ptr<ApiClient>> create(boost::asio::any_io_executor executor,
                                                     ServerUrl server, std::optional<Token> token,
                                                     ClientConfig config,
                                                     rt::Clock& clock = rt::real_clock());
    // The same from a given base TLS configuration (tls::client_config() or one derived from it).
    static Result<std::shared_ptr<ApiClient>> create(boost::asio::any_io_executor executor,
                                                     ServerUrl server, std::optional<Token> token,
                                                     ClientConfig config, const tls::Config& base_tls,
                                                     rt::Clock& clock = rt::real_clock());
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const std::string& base() const noexcept { return base_; }
    const ServerUrl& server() const noexcept { return server_; }
    const RetryPolicy& retry() const noexcept { return retry_; }
    std::uint32_t max_attempts() const noexcept { return max_attempts_; }
    const std::optional<Token>& token() const noexcept { return token_; }
    // The push channel's TLS configuration (ALPN "http/1.1" only).
    const std::shared_ptr<const tls::Config>& ws_tls() const noexcept { return ws_tls_; }
    BackoffGate& api_gate() noexcept { return api_gate_; }
    BackoffGate& chunk_gate() noexcept { return chunk_gate_; }
    rt::Clock& clock() const noexcept { return *clock_; }

    // The request loop: waits at `gate`, sends, retries transient failures with back-off. A 2xx
    // answer is returned with its body unread; any other answer becomes an Api error.
    boost::asio::awaitable<Result<http::Response>> send(ApiCall call, BackoffGate& gate);

    // A JSON call through api_gate whose answer decodes as T (read under the 32 MiB cap).
    template <class T>
    boost::asio::awaitable<Result<T>> json(http::Method method, std::string path,
                                           std::shared_ptr<const std::string> body = nullptr,
                                           std::optional<Uuid> idempotency_key = std::nullopt);
    // The same for calls whose successful answer is dropped unread.
    boost::asio::awaitable<Result<void>> no_content(http::Method method, std::string path,
                                                    std::shared_ptr<const std::string> body = nullptr,
                                                    std::optional<Uuid> idempotency_key = std::nullopt);

    // A request record as compact JSON, written once and reused on every attempt.
    template <class R>
    static Result<std::shared_ptr<const std::string>> body(const R& record);

    // ---- sign-in: one request of the loop each, except the browser ticket ----------------
    // Login and device start send a new idempotency key per call, the same on every attempt.
    boost::asio::awaitable<Result<DeviceLoginResponse>> login(DeviceLoginRequest request);
    boost::asio::awaitable<Result<DeviceStartResponse>> device_start(DeviceStartRequest request);
    boost::asio::awaitable<Result<DevicePollResponse>> device_poll(DevicePollRequest request);
    boost::asio::awaitable<Result<void>> logout();
    // The browser sign-in link of a fresh one-time ticket: one attempt of at most 15 s, no gate,
    // no retry; refusals carry a fixed message and only the server's code.
    boost::asio::awaitable<Result<std::string>> browser_ticket_url();

    // ---- spaces, change feed and tree snapshot ------------------------------------------
    static constexpr std::uint32_t kChangesPageLimit = 1000;
    static constexpr std::uint32_t kTreePageLimit = 5000;
    boost::asio::awaitable<Result<std::vector<Space>>> list_spaces();
    boost::asio::awaitable<Result<ChangesResponse>> changes(const Uuid& space_id, std::uint64_t cursor);
    // The page token, when given, is sent percent-encoded.
    boost::asio::awaitable<Result<TreeResponse>> tree(const Uuid& space_id, std::optional<std::string> page_token);

    // Ends every request in flight with Cancelled, also one waiting at a gate, and refuses new ones.
    void shutdown();

    // ---- nodes and chunks (nodes.cpp) ----------------------------------------------------
    boost::asio::awaitable<Result<NodeDetail>> node(Uuid node_id);
    boost::asio::awaitable<Result<CreateNodeResponse>> create_node(CreateNodeRequest request,
                                                                   std::optional<Uuid> idempotency_key);
    // Keyed by the upload job's key, the same on every run of the job.
    boost::asio::awaitable<Result<CommitResponse>> commit(Uuid node_id, CommitRequest request,
                                                          Uuid idempotency_key);
    boost::asio::awaitable<Result<NodeMutationResponse>> update_node(Uuid node_id, UpdateNodeRequest request,
                                                                     Uuid idempotency_key);
    boost::asio::awaitable<Result<NodeMutationResponse>> delete_node(Uuid node_id, Uuid idempotency_key);
    // Keyed by a new id made once per call.
    boost::asio::awaitable<Result<NodeMutationResponse>> restore_node(Uuid node_id);
    // Which of at most 1000 hashes the server lacks; none given: no request.
    boost::asio::awaitable<Result<ChunkCheckResponse>> chunks_check(std::vector<ChunkHash> hashes);
    // Uploads bytes [offset, offset + length) of the file, read anew on every attempt, at the
    // pace `pace` allows. Cancelling the wait aborts the transfer.
    boost::asio::awaitable<Result<void>> put_chunk(ChunkHash hash, std::string path, std::uint64_t offset,
                                                   std::uint64_t length,
                                                   std::shared_ptr<http::BodyPace> pace = nullptr);
    // The answer with its body unread; with offset > 0 only bytes from the offset, status 206.
    boost::asio::awaitable<Result<http::Response>> get_chunk(ChunkHash hash, std::string grant,
                                                             std::uint64_t offset);

    // ---- usage, trash and version clean-up (storage.cpp) ---------------------------------
    boost::asio::awaitable<Result<PersonalLodraUsage>> usage();
    boost::asio::awaitable<Result<TrashListResponse>> trash(std::optional<std::string> page_token);
    boost::asio::awaitable<Result<NodeMutationResponse>> restore_trash_item(Uuid node_id, Uuid idempotency_key);
    boost::asio::awaitable<Result<void>> purge_trash_item(Uuid node_id, Uuid idempotency_key);
    boost::asio::awaitable<Result<TrashPurgePreview>> preview_trash_purge();
    boost::asio::awaitable<Result<TrashPurgeResult>> execute_trash_purge(TrashPurgePreview preview,
                                                                         Uuid idempotency_key);
    boost::asio::awaitable<Result<VersionCleanupPreview>> preview_version_cleanup(
        VersionCleanupMode mode, std::optional<std::uint32_t> retention_days);
    boost::asio::awaitable<Result<VersionCleanupResult>> execute_version_cleanup(VersionCleanupPreview preview,
                                                                                 Uuid idempotency_key);

    // ---- search (search.cpp) -------------------------------------------------------------
    // Hits in the server's order; the query is trimmed and must be 1 to 200 characters.
    boost::asio::awaitable<Result<std::vector<SearchHit>>> search(std::string query,
                                                                  std::optional<Uuid> space_id);
    boost::asio::awaitable<Result<IndexSnippetsResponse>> index_snippets(Uuid space_id, std::uint64_t since);

private:
    ApiClient() : stop_(rt::make_shutdown()) {}
    boost::asio::awaitable<Result<std::string>> json_text(http::Method method, std::string path,
                                                          std::shared_ptr<const std::string> body,
                                                          std::optional<Uuid> key);

    std::string base_;
    ServerUrl server_;
    RetryPolicy retry_;
    std::uint32_t max_attempts_ = 3;
    std::optional<Token> token_;
    std::shared_ptr<http::Client> http_;
    std::shared_ptr<const tls::Config> ws_tls_;
    rt::Clock* clock_ = nullptr;
    BackoffGate api_gate_;
    BackoffGate chunk_gate_;
    std::pair<rt::ShutdownHandle, rt::Shutdown> stop_;  // raised by shutdown(); ends gate waits
};

// Reads the whole body, failing with Protocol "response body too large" beyond `cap` bytes
// (announced or received); exactly `cap` bytes are accepted.
boost::asio::awaitable<Result<std::string>> read_capped(http::Response& response, std::uint64_t cap);

// The Api error of a refused answer: envelope when readable, else a fixed message. Never fails.
boost::asio::awaitable<Error> error_from_response(http::Response response);

// The "retry-after" seconds of a header value: a plain decimal u32 with optional blanks around.
std::optional<std::uint32_t> parse_retry_after(std::string_view value);

// True when the token can go into a header (no control byte other than tab).
bool token_is_header_safe(std::string_view token);

// The chunks a refused create or commit names in its details' "missing" array: valid hash
// texts in order, other elements skipped, at most 100,000. Empty for any other error.
std::vector<ChunkHash> missing_chunks(const Error& refused);

// Nothing, or Invalid when the retention days do not fit the mode: "older_than" needs 1 to
// 3650 days, "all" takes none.
Result<void> validate_cleanup_selection(VersionCleanupMode mode, std::optional<std::uint32_t> retention_days);

// The query as sent: trimmed of Unicode white space, 1 to 200 characters, else Invalid.
Result<std::string> search_query(std::string_view text);

// Appends `value` percent-encoded for a query string: letters, digits and "-._~" stay.
void percent_encode_into(std::string& out, std::string_view value);

template <class T>
boost::asio::awaitable<Result<T>> ApiClient::json(http::Method method, std::string path,
                                                  std::shared_ptr<const std::string> body,
                                                  std::optional<Uuid> idempotency_key) {
    Result<std::string> text = co_await json_text(method, std::move(path), std::move(body),
                                                  std::move(idempotency_key));
    if (!text) co_return unexpected(std::move(text).error());
    auto decoded = json::decode<T>(*text);
    if (!decoded) co_return unexpected(Error::json(decoded.error()));
    co_return std::move(decoded).value();
}

template <class R>
Result<std::shared_ptr<const std::string>> ApiClient::body(const R& record) {
    std::string out;
    out.reserve(128);
    if (auto w = json::encode_into(record, out); !w) return unexpected(Error::json(w.error()));
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace lodra::remote
