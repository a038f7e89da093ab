/*
 * Sends requests to the server's /api/v1 base through an http::Client and retries transient
 * failures. send runs the loop. It waits out the shared BackoffGate and builds the request from an
 * ApiCall. It then sorts the outcome into success, a server refusal decoded by
 * error_from_response, a network failure, or a local failure that ends the call at once. json_text
 * and no_content wrap send with the API gate, read_capped bounds how much of a body is read, and
 * shutdown raises a stop signal that ends any gate wait.
 */
#include "lodra/core/remote/client.hpp"

#include "lodra/common/errors.hpp"
#include "lodra/common/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>

namespace asio = boost::asio;

namespace lodra::remote {
namespace {

// Header text that is usable as such: visible ASCII, blanks and tabs.
bool visible_ascii(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        // Tab is allowed, but other control bytes, DEL and any byte above 0x7E are not.
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::shared_ptr<ApiClient>> ApiClient::create(asio::any_io_executor executor, ServerUrl server,
                                                     std::optional<Token> token, ClientConfig config,
                                                     rt::Clock& clock) {
    auto base_tls = tls::client_config();
    if (!base_tls) return unexpected(std::move(base_tls).error());
    // The default TLS configuration is loaded here, and a failure to load it is returned before
    // any client is built.
    return create(std::move(executor), std::move(server), std::move(token), std::move(config), *base_tls,
                  clock);
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(asio::any_io_executor executor, ServerUrl server,
                                                     std::optional<Token> token, ClientConfig config,
                                                     const tls::Config& base_tls, rt::Clock& clock) {
    http::Options options;
    options.user_agent = config.user_agent;
    options.https_only = server.https;
    options.tls = tls::for_http(base_tls);
    auto http = http::Client::create(std::move(executor), std::move(options));
    if (!http) return unexpected(std::move(http).error());

    std::shared_ptr<ApiClient> c(new ApiClient());
    c->base_ = fmt::format("{}/api/v1", server.url);
    c->server_ = std::move(server);
    // Negative configured durations become zero before conversion to the unsigned Delay, so they
    // cannot wrap to huge values.
    c->retry_ = RetryPolicy{Delay(static_cast<std::uint64_t>(std::max<std::int64_t>(config.retry_base.count(), 0))),
                            Delay(static_cast<std::uint64_t>(std::max<std::int64_t>(config.retry_max.count(), 0)))};
    c->max_attempts_ = config.max_attempts;
    c->token_ = std::move(token);
    c->http_ = std::move(*http);
    // Websocket connections get their own TLS settings, derived from the same base.
    c->ws_tls_ = std::make_shared<const tls::Config>(tls::for_websocket(base_tls));
    c->clock_ = &clock;
    return c;
}

void ApiClient::shutdown() {
    // Raising the stop signal first ends any send waiting on the gate; the HTTP client is shut
    // down afterwards.
    stop_.first.raise();
    http_->shutdown();
}

asio::awaitable<Result<http::Response>> ApiClient::send(ApiCall call, BackoffGate& gate) {
    // A token that cannot be a header value fails every call before anything is sent.
    if (token_ && !token_is_header_safe(token_->expose()))
        co_return unexpected(Error::invalid("device token contains illegal characters"));

    // Built once, so every retry targets the same URL.
    const std::string url = base_ + call.path;
    for (std::uint32_t attempt = 1;; ++attempt) {
        // The gate may be shared with other calls, so a wait set by another call's failure also
        // delays this one.
        if (auto until = gate.wait(); until && *until > clock_->now()) {
            bool stopped = true;  // a cancelled wait ends the request like a shutdown
            try {
                auto stop = rt::with_deadline(*clock_, *until, stop_.second.wait());
                stopped = co_await std::move(stop);
            } catch (const boost::system::system_error&) {
            }
            // Only a false result lets the attempt go ahead; a true one, or a thrown error, ends
            // the call with Cancelled.
            if (stopped) co_return unexpected(Error::cancelled());
        }

        http::Request request;
        request.method = call.method;
        request.url = url;
        request.headers = call.headers;
        // A JSON body wins over a file body if both are set, and only the JSON body gets a
        // content-type header.
        if (call.json) {
            request.headers.push_back({"content-type", "application/json"});
            request.body = call.json;
        } else if (call.file) {
            request.body = *call.file;
        }
        // The same idempotency key is sent on every attempt of this call.
        if (call.idempotency_key)
            request.headers.push_back({"Idempotency-Key", call.idempotency_key->to_string()});
        if (token_) request.bearer = token_->expose();

        Result<http::Response> answer = co_await http_->send(std::move(request));
        std::optional<Error> failure;
        if (answer) {
            // Any 2xx answer clears the gate's failure count and wait.
            if (is_success(answer->status())) {
                gate.success();
                co_return std::move(*answer);
            }
            Error refused = co_await error_from_response(std::move(*answer));
            failure = std::move(refused);
        } else if (answer.error().is(Error::Kind::Network)) {
            // Network failures go on to the retry check; the other errors returned below skip the
            // gate, so they neither count as failures nor clear it.
            failure = std::move(answer).error();
        } else {
            // Cancelled, or a local failure (the body's file): not the server's doing.
            co_return unexpected(std::move(answer).error());
        }

        if (failure->is_transient()) {
            std::optional<Delay> retry_after;
            // A server Retry-After in seconds becomes the lowest allowed delay.
            if (const ApiError* api = failure->as_api(); api && api->retry_after)
                retry_after = std::chrono::seconds(*api->retry_after);
            // The failure is recorded even on the last attempt, so later calls through this gate
            // also wait.
            Delay delay = gate.failure(retry_, retry_after, clock_->now());
            // With max_attempts 3, attempts 1 and 2 retry and the third failure is returned; a
            // value of 0 or 1 returns the first failure.
            if (attempt < max_attempts_) {
                log::debug("transient failure, retrying",
                           {{"attempt", attempt},
                            {"delay", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
                            {"error", failure->to_string()}});
                continue;
            }
            co_return unexpected(std::move(*failure));
        }
        // A non-transient refusal still means the server answered, so the gate is cleared.
        if (failure->is(Error::Kind::Api)) gate.success();
        co_return unexpected(std::move(*failure));
    }
}

asio::awaitable<Result<std::string>> ApiClient::json_text(http::Method method, std::string path,
                                                          std::shared_ptr<const std::string> body,
                                                          std::optional<Uuid> key) {
    ApiCall call{method, std::move(path), std::move(body), std::nullopt, {}, key};
    Result<http::Response> answer = co_await send(std::move(call), api_gate_);
    if (!answer) co_return unexpected(std::move(answer).error());
    // The body is read up to kJsonAnswerCap; a longer body fails as a protocol error.
    Result<std::string> text = co_await read_capped(*answer, kJsonAnswerCap);
    co_return text;
}

asio::awaitable<Result<void>> ApiClient::no_content(http::Method method, std::string path,
                                                    std::shared_ptr<const std::string> body,
                                                    std::optional<Uuid> key) {
    ApiCall call{method, std::move(path), std::move(body), std::nullopt, {}, key};
    Result<http::Response> answer = co_await send(std::move(call), api_gate_);
    if (!answer) co_return unexpected(std::move(answer).error());
    // The answer body is not read; only success or failure is reported.
    co_return Result<void>();
}

asio::awaitable<Result<std::string>> read_capped(http::Response& response, std::uint64_t cap) {
    const auto announced = response.content_length();
    // A Content-Length over the cap is refused before anything is read.
    if (announced && *announced > cap) co_return unexpected(Error::protocol("response body too large"));
    std::string buffer;
    if (announced) buffer.reserve(static_cast<std::size_t>(*announced));
    for (;;) {
        Result<std::string> piece = co_await response.read_some();
        if (!piece) co_return unexpected(std::move(piece).error());
        // An empty piece marks the end of the body.
        if (piece->empty()) break;
        // Checked for each piece as well, since the length may be absent: with cap 1000 and 900
        // bytes held, a 200-byte piece fails.
        if (buffer.size() + piece->size() > cap) co_return unexpected(Error::protocol("response body too large"));
        buffer += *piece;
    }
    co_return buffer;
}

std::optional<std::uint32_t> parse_retry_after(std::string_view value) {
    if (!visible_ascii(value)) return std::nullopt;
    std::string_view v = trim_blanks(value);
    // Only the delta-seconds form is accepted; an HTTP date or a signed value gives nothing.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t seconds = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // A value too large for 32 bits fails from_chars and also gives nothing.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return seconds;
}

asio::awaitable<Error> error_from_response(http::Response response) {
    const std::uint16_t status = response.status();
    std::optional<std::uint32_t> retry_after;
    // A Retry-After that cannot be parsed is dropped rather than failing the whole error.
    if (auto v = response.header("retry-after")) retry_after = parse_retry_after(*v);
    std::optional<std::string> request_id;
    if (auto v = response.header("x-request-id"); v && visible_ascii(*v)) request_id = std::string(*v);

    // An oversized or broken body counts as empty.
    Result<std::string> read = co_await read_capped(response, kErrorAnswerCap);
    std::string body = read ? std::move(*read) : std::string();

    if (request_id) log::debug("request failed", {{"status", status}, {"request_id", *request_id}});

    ApiError error;
    error.status = status;
    error.retry_after = retry_after;
    if (auto envelope = ErrorResponse::from_json(body)) {
        error.code = envelope->error.code;
        error.message = std::move(envelope->error.message);
        error.details = std::move(envelope->error.details);
    } else {
        // Without a JSON error envelope, a 5xx status maps to Unavailable and anything else to
        // Unknown.
        error.code = status >= 500 ? ErrorCode::Unavailable : ErrorCode::Unknown;
        error.message = fmt::format("HTTP {} without a JSON error body", status);
    }
    co_return Error::api(std::move(error));
}

bool token_is_header_safe(std::string_view token) {
    for (char c : token) {
        auto u = static_cast<unsigned char>(c);
        // Control bytes other than tab, and DEL, are refused; bytes from 0x80 up pass.
        if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
    }
    return true;
}

void percent_encode_into(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Keeps only letters, digits and - . _ ~; every other byte, including each byte of a UTF-8
        // sequence on its own, becomes %XX in upper-case hex, so a space gives %20 and é gives
        // %C3%A9.
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '.' || u == '_' || u == '~';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
}

}  // namespace lodra::remote
