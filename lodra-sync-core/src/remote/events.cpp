/*
 * Defines the JSON codecs for the push channel's server and client messages, and runs a
 * reconnecting WebSocket session that turns server frames into PushEvents on a channel. `run`
 * loops, and each pass races one `session` against shutdown. A session connects, sends an auth
 * message, then reads frames under a timeout until the server closes, the device is revoked or the
 * receiver stops. Between sessions `run` reports Disconnected and bumps a failure count, which
 * `session` resets on AuthOk. It then sleeps for the backoff that count selects, and every wait is
 * raced against shutdown.
 */
#include "lodra/core/remote/events.hpp"

#include "lodra/common/json/codec.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <limits>

namespace lodra::json {

using M = remote::WsServerMessage;

namespace {
// Server frames are objects told apart by their "type" field, one tagged_case per known type;
// anything else goes to the CatchAll case, M::Unknown, which session drops without forwarding.
const auto kServerMessage = tagged<decltype(M::v)>(
    "type", "internally tagged enum WsServerMessage",
    tagged_case("auth_ok", record<M::AuthOk>("struct AuthOk")),
    tagged_case("space_changed", record<M::SpaceChanged>("struct SpaceChanged",
                                                         field("space_id", &M::SpaceChanged::space_id),
                                                         field("seq", &M::SpaceChanged::seq))),
    tagged_case("space_added",
                record<M::SpaceAdded>("struct SpaceAdded", field("space_id", &M::SpaceAdded::space_id))),
    tagged_case("space_removed",
                record<M::SpaceRemoved>("struct SpaceRemoved", field("space_id", &M::SpaceRemoved::space_id))),
    tagged_case("membership_changed",
                record<M::MembershipChanged>("struct MembershipChanged",
                                             field("space_id", &M::MembershipChanged::space_id),
                                             field("permission", &M::MembershipChanged::permission))),
    tagged_case("device_revoked", record<M::DeviceRevoked>("struct DeviceRevoked")),
    tagged_case("ping", record<M::Ping>("struct Ping")), CatchAll<M::Unknown>{});

using C = remote::WsClientMessage;
// The client codec has no catch-all and is used only for writing, in to_json.
const auto kClientMessage =
    tagged<decltype(C::v)>("type", "internally tagged enum WsClientMessage",
                           tagged_case("auth", record<C::Auth>("struct Auth", field("token", &C::Auth::token))),
                           tagged_case("pong", record<C::Pong>("struct Pong")));
}  // namespace

// This specialisation lets json::decode<WsServerMessage> in parse reach the tagged codec through
// the variant member v.
template <>
struct Codec<M> {
    static bool read(Decoder& d, const Value& v, M& out) { return kServerMessage.read(d, v, out.v); }
    static void write(Writer& w, const M& x) { kServerMessage.write(w, x.v); }
};

}  // namespace lodra::json

namespace lodra::remote {
namespace asio = boost::asio;

// A bad frame comes back as a ReadError rather than an exception; session logs it and keeps
// reading.
Expected<WsServerMessage, json::ReadError> WsServerMessage::parse(std::string_view text) {
    return json::decode<WsServerMessage>(text);
}

// A writer failure becomes a protocol Error, so a partly written string is never returned.
Result<std::string> WsClientMessage::to_json() const {
    std::string out;
    json::Writer w(out);
    json::kClientMessage.write(w, v);
    if (!w.ok()) return unexpected(Error::protocol(w.error()));
    return out;
}

namespace events {
namespace {

using namespace asio::experimental::awaitable_operators;

// co_spawn, under the operators, needs default-constructible results; Result has none.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
    // The result is stored only if op runs to completion; when the || race cancels it first, out
    // stays empty, and run reads that as an abandoned session.
    auto v = co_await std::move(op);
    out.emplace(std::move(v));
}

// Stop leaves the loop to the graceful close at its end, unlike the co_return paths, which drop
// the socket.
enum class Step { Continue, Stop };

}  // namespace

// The policy is asked for the delay of attempt n with no hint (nullopt), and the count is clamped:
// a delay above Duration's maximum becomes Duration::max() instead of overflowing in the
// conversion.
std::function<rt::Duration(std::uint32_t n)> backoff_with(RetryPolicy policy) {
    return [policy](std::uint32_t n) {
        const auto d = policy.delay(n, std::nullopt).count();
        constexpr auto max = static_cast<std::uint64_t>(rt::Duration::max().count());
        return d > max ? rt::Duration::max() : rt::Duration(static_cast<rt::Duration::rep>(d));
    };
}

// ws_tls() is dereferenced without a check, so the client must have one before Settings are built.
Settings Settings::of(const ApiClient& api) {
    Settings s;
    s.server = api.server();
    s.token = api.token();
    s.tls = *api.ws_tls();
    s.backoff = backoff_with(api.retry());
    return s;
}

// true means stop for good (no token, a 4401/4403 close, revocation, or a receiver that no longer
// reads); false means an ordinary server close; an error also makes run reconnect. failures
// belongs to run and is reset here on AuthOk.
asio::awaitable<Result<bool>> session(const Settings& settings, const rt::Sender<PushEvent>& tx,
                                      std::uint32_t& failures, rt::Clock& clock) {
    // With no token there is nothing to authenticate with, so report a final end and run returns.
    if (!settings.token) co_return true;

    const std::string path(kPath);
    auto opened = co_await ws::WebSocket::connect(settings.server, settings.tls, path, settings.random);
    if (!opened) co_return unexpected(std::move(opened).error());
    ws::WebSocket socket = std::move(*opened);

    // The token goes only into this message, never into the upgrade request.
    {
        const std::string auth =
            LODRA_CO_TRY(WsClientMessage{WsClientMessage::Auth{settings.token->expose()}}.to_json());
        auto sent = co_await socket.send_text(auth);
        if (!sent) co_return unexpected(std::move(sent).error());
    }
    // The pong text is built once and reused for every ping.
    const std::string pong = LODRA_CO_TRY(WsClientMessage{WsClientMessage::Pong{}}.to_json());
    bool authenticated = false;

    Step step = Step::Continue;
    while (step == Step::Continue) {
        // kAuthLimit applies until AuthOk arrives, kMessageLimit afterwards.
        const rt::Duration limit = authenticated ? rt::Duration(kMessageLimit) : rt::Duration(kAuthLimit);
        // The limit covers the whole call, pings answered on the way included.
        auto next = socket.next();
        auto waited = co_await rt::with_timeout(clock, limit, std::move(next));
        // A timeout becomes a network error, so run reports Disconnected and retries after
        // backoff.
        if (!waited) co_return unexpected(Error::network("push channel timed out"));
        Result<ws::Incoming>& incoming = *waited;
        if (!incoming) co_return unexpected(std::move(incoming).error());

        // 4401 maps to Unauthorized and 4403 to DeviceRevoked; both leave through the graceful
        // close and return true, so run stops. Any other close code returns false and run
        // reconnects.
        if (auto* close = std::get_if<ws::Close>(&*incoming)) {
            if (close->code == 4401 || close->code == 4403) {
                PushEvent ev = close->code == 4401 ? PushEvent{PushEvent::Unauthorized{}}
                                                   : PushEvent{PushEvent::DeviceRevoked{}};
                co_await tx.send(std::move(ev));
                break;
            }
            log::debug("push channel closed by server", {{"code", close->code}});
            co_return false;
        }

        // Every frame that is not a Close is read as Text.
        const std::string& text = std::get<ws::Text>(*incoming).text;
        auto message = WsServerMessage::parse(text);
        if (!message) {
            // A malformed frame is skipped: it neither ends the session nor counts as a failure.
            log::warn("ignoring malformed push frame", {{"error", message.error().to_string()}});
            continue;
        }
        auto& v = message->v;
        // Resetting failures makes the next disconnect start backoff again from backoff(1); a
        // failed send means the receiver is gone.
        if (std::holds_alternative<WsServerMessage::AuthOk>(v)) {
            authenticated = true;
            failures = 0;
            PushEvent ev{PushEvent::Connected{}};
            bool sent = co_await tx.send(std::move(ev));
            if (!sent) step = Step::Stop;
        } else if (std::holds_alternative<WsServerMessage::DeviceRevoked>(v)) {
            PushEvent ev{PushEvent::DeviceRevoked{}};
            co_await tx.send(std::move(ev));
            step = Step::Stop;
        } else if (std::holds_alternative<WsServerMessage::Ping>(v)) {
            auto sent = co_await socket.send_text(pong);
            if (!sent) co_return unexpected(std::move(sent).error());
        } else if (!std::holds_alternative<WsServerMessage::Unknown>(v)) {
            PushEvent ev{PushEvent::Message{std::move(*message)}};
            bool sent = co_await tx.send(std::move(ev));
            if (!sent) step = Step::Stop;
        }
    }

    // Reached only through Stop or the 4401/4403 break.
    co_await socket.close();
    co_return true;
}

// Settings and the channel are held by value in this frame because session uses them by reference
// across awaits.
asio::awaitable<void> run(Settings settings, rt::Sender<PushEvent> tx, rt::Shutdown shutdown,
                          rt::Clock& clock) {
    // Survives sessions: raised after each non-final end and reset by session on AuthOk.
    std::uint32_t failures = 0;
    for (;;) {
        // A shutdown abandons the session: its socket is dropped without a close frame.
        std::optional<Result<bool>> outcome;
        auto connection = store_into(session(settings, tx, failures, clock), outcome);
        auto stopped = shutdown.wait();
        auto ended = co_await (std::move(stopped) || std::move(connection));
        // Index 0 is the shutdown branch; an empty outcome also means the session did not
        // complete, so exit either way.
        if (ended.index() == 0 || !outcome) co_return;
        Result<bool>& result = *outcome;
        // A true result is a deliberate end, so there is no reconnection.
        if (result && *result) co_return;
        if (!result) log::warn("push channel failed", {{"error", result.error().to_string()}});

        // Also raced against shutdown: an engine that stops reading must not hold the task.
        auto report = tx.send(PushEvent{PushEvent::Disconnected{}});
        auto stopped_while_reporting = shutdown.wait();
        auto reported = co_await (std::move(stopped_while_reporting) || std::move(report));
        // Exit if shutdown won or the send returned false, meaning the receiver stopped.
        if (reported.index() == 0 || !std::get<1>(reported)) co_return;

        // Saturates at the maximum instead of wrapping to 0. Example: two sessions in a row that
        // end without auth sleep backoff(1), then backoff(2).
        if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
        const rt::Duration delay = settings.backoff(failures);
        auto sleep = clock.sleep_for(delay);
        auto stopped_while_waiting = shutdown.wait();
        auto waited = co_await (std::move(stopped_while_waiting) || std::move(sleep));
        if (waited.index() == 0) co_return;
    }
}

// api is held by this frame for as long as the inner run lasts, which covers the clock it passes
// by reference.
asio::awaitable<void> run(std::shared_ptr<ApiClient> api, rt::Sender<PushEvent> tx, rt::Shutdown shutdown) {
    Settings settings = Settings::of(*api);
    co_await run(std::move(settings), std::move(tx), std::move(shutdown), api->clock());
}

}  // namespace events
}  // namespace lodra::remote
