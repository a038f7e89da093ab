// The read-only calls of ApiClient that tell what exists on the server: the spaces, a space's
// change feed and its tree snapshot.
#include "lodra/core/remote/client.hpp"
#include "lodra/core/remote/pull.hpp"

#include <fmt/format.h>

namespace lodra::remote {

namespace asio = boost::asio;

// Each awaited call is named first: g++ 12 mishandles temporaries inside a co_await expression.

asio::awaitable<Result<std::vector<Space>>> ApiClient::list_spaces() {
    // Lists the spaces with a GET on /spaces and decodes the body as a vector of Space.
    auto call = json<std::vector<Space>>(http::Method::Get, "/spaces");
    auto r = co_await std::move(call);
    co_return r;
}

// Asks for one page of changes from cursor, with at most kChangesPageLimit entries.
asio::awaitable<Result<ChangesResponse>> ApiClient::changes(const Uuid& space_id, std::uint64_t cursor) {
    std::string path =
        fmt::format("/spaces/{}/changes?cursor={}&limit={}", space_id, cursor, kChangesPageLimit);
    auto call = json<ChangesResponse>(http::Method::Get, std::move(path));
    auto r = co_await std::move(call);
    co_return r;
}

// Without a token this asks for the first page. A token from an earlier page is percent-encoded,
// so its characters cannot break the query string.
asio::awaitable<Result<TreeResponse>> ApiClient::tree(const Uuid& space_id, std::optional<std::string> page_token) {
    std::string path = fmt::format("/spaces/{}/tree?limit={}", space_id, kTreePageLimit);
    if (page_token) {
        path += "&page_token=";
        percent_encode_into(path, *page_token);
    }
    auto call = json<TreeResponse>(http::Method::Get, std::move(path));
    auto r = co_await std::move(call);
    co_return r;
}

namespace {

// Adapts ApiClient to FeedSource so the generic pull_space runs against the server. It holds a
// reference, so it must not outlive client.
class ClientFeed final : public FeedSource {
public:
    explicit ClientFeed(ApiClient& client) : client_(client) {}

    asio::awaitable<Result<ChangesResponse>> changes(const Uuid& space_id, std::uint64_t cursor) override {
        auto call = client_.changes(space_id, cursor);
        auto r = co_await std::move(call);
        co_return r;
    }
    asio::awaitable<Result<TreeResponse>> tree(const Uuid& space_id, std::optional<std::string> token) override {
        auto call = client_.tree(space_id, std::move(token));
        auto r = co_await std::move(call);
        co_return r;
    }

private:
    ApiClient& client_;
};

}  // namespace

// feed lives in this coroutine frame, which outlasts the awaited inner pull_space, so its
// reference stays valid for the whole pull.
asio::awaitable<Result<void>> pull_space(ApiClient& client, const Uuid& space_id, PullSink& sink) {
    ClientFeed feed(client);
    auto call = pull_space(feed, space_id, sink);
    auto r = co_await std::move(call);
    co_return r;
}

}  // namespace lodra::remote
