// Usage, trash and version clean-up calls of the API client.
#include "lodra/core/remote/client.hpp"

#include <fmt/format.h>

namespace asio = boost::asio;

namespace lodra::remote {

// OlderThan needs a retention of 1 to 3650 days, and All must have none. For example, OlderThan
// with 0 fails, All with 30 fails, and All with no value passes.
Result<void> validate_cleanup_selection(VersionCleanupMode mode, std::optional<std::uint32_t> retention_days) {
    if (mode == VersionCleanupMode::OlderThan) {
        if (!retention_days || *retention_days < 1 || *retention_days > 3650)
            return unexpected(Error::invalid("retention days must be between 1 and 3650"));
    } else if (retention_days) {
        return unexpected(Error::invalid("retention days are forbidden for all versions"));
    }
    return {};
}

// Reads the current user's storage usage as JSON.
asio::awaitable<Result<PersonalLodraUsage>> ApiClient::usage() {
    Result<PersonalLodraUsage> r = co_await json<PersonalLodraUsage>(http::Method::Get, "/users/me/usage");
    co_return r;
}

// Fetches one page of at most 200 trash entries. The token from the previous page is
// percent-encoded because it is placed into the query string as it stands.
asio::awaitable<Result<TrashListResponse>> ApiClient::trash(std::optional<std::string> page_token) {
    std::string path = "/users/me/trash?limit=200";
    if (page_token) {
        path += "&page_token=";
        percent_encode_into(path, *page_token);
    }
    Result<TrashListResponse> r = co_await json<TrashListResponse>(http::Method::Get, std::move(path));
    co_return r;
}

// A POST to the item's trash path restores the node. The idempotency key is sent along with the
// request.
asio::awaitable<Result<NodeMutationResponse>> ApiClient::restore_trash_item(Uuid node_id, Uuid idempotency_key) {
    Result<NodeMutationResponse> r = co_await json<NodeMutationResponse>(
        http::Method::Post, fmt::format("/users/me/trash/{}", node_id), nullptr, idempotency_key);
    co_return r;
}

// Same path as restore, but DELETE, which purges the item; success carries no response body.
asio::awaitable<Result<void>> ApiClient::purge_trash_item(Uuid node_id, Uuid idempotency_key) {
    Result<void> r = co_await no_content(http::Method::Delete, fmt::format("/users/me/trash/{}", node_id), nullptr,
                                         idempotency_key);
    co_return r;
}

// The preview returned here is what execute_trash_purge turns back into its request body.
asio::awaitable<Result<TrashPurgePreview>> ApiClient::preview_trash_purge() {
    Result<TrashPurgePreview> r = co_await json<TrashPurgePreview>(http::Method::Get, "/users/me/trash/purge-all");
    co_return r;
}

asio::awaitable<Result<TrashPurgeResult>> ApiClient::execute_trash_purge(TrashPurgePreview preview,
                                                                         Uuid idempotency_key) {
    // If the body cannot be built, the call ends before any request is sent.
    auto body = ApiClient::body(TrashPurgeRequest::from(preview));
    if (!body) co_return unexpected(std::move(body).error());
    Result<TrashPurgeResult> r = co_await json<TrashPurgeResult>(http::Method::Post, "/users/me/trash/purge-all",
                                                                 std::move(*body), idempotency_key);
    co_return r;
}

asio::awaitable<Result<VersionCleanupPreview>> ApiClient::preview_version_cleanup(
    VersionCleanupMode mode, std::optional<std::uint32_t> retention_days) {
    // The check runs before any request, so an invalid selection never reaches the server. It also
    // guarantees that retention_days is present when OlderThan dereferences it below.
    if (auto ok = validate_cleanup_selection(mode, retention_days); !ok) co_return unexpected(std::move(ok).error());
    std::string path = mode == VersionCleanupMode::All
                           ? std::string("/users/me/version-cleanup?mode=all")
                           : fmt::format("/users/me/version-cleanup?mode=older_than&retention_days={}", *retention_days);
    Result<VersionCleanupPreview> r = co_await json<VersionCleanupPreview>(http::Method::Get, std::move(path));
    co_return r;
}

asio::awaitable<Result<VersionCleanupResult>> ApiClient::execute_version_cleanup(VersionCleanupPreview preview,
                                                                                 Uuid idempotency_key) {
    // The preview is checked again because the caller passes it in and may not have taken it
    // unchanged from preview_version_cleanup.
    if (auto ok = validate_cleanup_selection(preview.mode, preview.retention_days); !ok)
        co_return unexpected(std::move(ok).error());
    auto body = ApiClient::body(VersionCleanupRequest::from(preview));
    if (!body) co_return unexpected(std::move(body).error());
    Result<VersionCleanupResult> r = co_await json<VersionCleanupResult>(
        http::Method::Post, "/users/me/version-cleanup", std::move(*body), idempotency_key);
    co_return r;
}

}  // namespace lodra::remote
