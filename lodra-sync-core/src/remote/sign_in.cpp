// The sign-in calls of ApiClient: password login, the device-code flow, sign-out and the
// browser ticket.
#include "lodra/common/errors.hpp"
#include "lodra/common/ids.hpp"
#include "lodra/core/remote/auth.hpp"
#include "lodra/core/remote/client.hpp"

#include <charconv>
#include <chrono>

namespace lodra::remote {

namespace asio = boost::asio;

// Each awaited call is named first: g++ 12 mishandles temporaries inside a co_await expression.

namespace {

// The ticket call's own limit on the whole request, on top of the client's time-outs.
constexpr std::chrono::seconds kTicketTimeout{15};

// "retry-after" as the ticket call reads it: unsigned 32-bit decimal seconds, no trimming.
std::optional<std::uint32_t> exact_retry_after(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
    if (ec != std::errc{} || p != value->data() + value->size()) return std::nullopt;
    return v;
}

// A POST of a request record through the request loop. The body is written before the
// coroutine starts, so the record need not outlive the call.
template <class T, class R>
asio::awaitable<Result<T>> post(ApiClient& client, std::string path, const R& request, std::optional<Uuid> key) {
    auto bytes = ApiClient::body(request);
    if (!bytes) return [](Error e) -> asio::awaitable<Result<T>> { co_return unexpected(std::move(e)); }(
                           std::move(bytes).error());
    return client.json<T>(http::Method::Post, std::move(path), std::move(*bytes), key);
}

}  // namespace

asio::awaitable<Result<DeviceLoginResponse>> ApiClient::login(DeviceLoginRequest request) {
    // A new key per call, the same on every attempt of it.
    auto call = post<DeviceLoginResponse>(*this, "/auth/device/login", request, ids::new_id());
    auto r = co_await std::move(call);
    co_return r;
}

asio::awaitable<Result<DeviceStartResponse>> ApiClient::device_start(DeviceStartRequest request) {
    auto call = post<DeviceStartResponse>(*this, "/auth/device/start", request, ids::new_id());
    auto r = co_await std::move(call);
    co_return r;
}

asio::awaitable<Result<DevicePollResponse>> ApiClient::device_poll(DevicePollRequest request) {
    auto call = post<DevicePollResponse>(*this, "/auth/device/poll", request, std::nullopt);
    auto r = co_await std::move(call);
    co_return r;
}

asio::awaitable<Result<void>> ApiClient::logout() {
    auto call = no_content(http::Method::Delete, "/auth/device");
    auto r = co_await std::move(call);
    co_return r;
}

asio::awaitable<Result<std::string>> ApiClient::browser_ticket_url() {
    if (!token_) co_return unexpected(Error::secret("a device token is required for browser login"));
    if (!token_is_header_safe(token_->expose())) co_return unexpected(Error::invalid("invalid device credential"));

    http::Request req;
    req.method = http::Method::Post;
    req.url = base_ + "/auth/browser/tickets";
    req.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
    req.bearer = token_->expose();
    req.body = std::make_shared<const std::string>("{}");

    // One attempt with no gate and no retry: the whole exchange runs under the ticket's limit.
    using Exchange = Result<std::pair<http::Response, Result<std::string>>>;
    std::optional<Exchange> done;
    auto exchange = [](std::shared_ptr<http::Client> client, http::Request req,
                       std::optional<Exchange>& out) -> asio::awaitable<void> {
        auto sent = co_await client->send(std::move(req));
        if (!sent) {
            out.emplace(unexpected(std::move(sent).error()));
            co_return;
        }
        auto body = co_await read_capped(*sent, kTicketAnswerCap);
        out.emplace(std::pair{std::move(*sent), std::move(body)});
    };
    auto race = rt::with_timeout(*clock_, kTicketTimeout, exchange(http_, std::move(req), done));
    const bool in_time = co_await std::move(race);
    if (in_time && !*done && done->error().is(Error::Kind::Cancelled)) co_return unexpected(done->error());
    // The transport's own text is dropped.
    if (!in_time || !*done) co_return unexpected(Error::network("browser login request failed"));
    auto& [response, body] = **done;

    const std::uint16_t status = response.status();
    if (status >= 300 && status <= 399) co_return unexpected(Error::protocol("browser login redirect refused"));
    const auto retry_after = exact_retry_after(response.header("retry-after"));
    if (!body) {
        if (body.error().is(Error::Kind::Protocol)) {
            co_return unexpected(Error::protocol("browser login response unreadable or too large"));
        }
        co_return unexpected(Error::network("browser login response interrupted"));
    }
    if (status == 200) {
        auto answer = json::decode<BrowserTicketResponse>(*body);
        if (!answer) co_return unexpected(Error::protocol("invalid browser login response"));
        if (answer->ticket == token_->expose()) {
            co_return unexpected(Error::protocol("browser login response reused device credential"));
        }
        co_return ticket_url(server_, *answer, Timestamp::now());
    }
    // Only the code of the server's envelope is used; its message and details are not.
    ErrorCode code = status >= 500 && status <= 599 ? ErrorCode::Unavailable : ErrorCode::Unknown;
    if (auto envelope = ErrorResponse::from_json(*body)) code = envelope->error.code;
    co_return unexpected(Error::api(ApiError{code, status, "browser login request refused", retry_after, {}}));
}

}  // namespace lodra::remote
