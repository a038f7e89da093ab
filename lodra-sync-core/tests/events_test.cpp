// The push channel against the devserver's events endpoint, with a manual clock.
#include "lodra/core/remote/events.hpp"

#include "lodra/common/log.hpp"
#include "lodra/devserver/push.hpp"
#include "lodra/devserver/server.hpp"
#include "rt_test_util.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace lodra::remote {
namespace {

using devserver::PushHub;
using devserver::PushScript;
using devserver::websocket_frame;
using namespace std::chrono_literals;

// The one space id used everywhere: it is spliced into JSON frames and parsed by space(), so sent
// and expected messages name the same space.
constexpr const char* kSpace = "0b7f0e4e-36a1-4c6e-9a45-1f7d1c2a3b4c";

// The parse result is dereferenced unchecked, so the constant must stay a valid UUID.
Uuid space() { return *Uuid::parse(kSpace); }

template <class Alt>
PushEvent message(Alt alt) {
    // Wraps a server message alternative in a Message event so a forwarded event can be compared
    // with `==` against the expected one.
    return PushEvent{PushEvent::Message{WsServerMessage{std::move(alt)}}};
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(PushMessages, ServerMessagesReadWithTheTagAnywhere) {
    using M = WsServerMessage;
    // The type key comes first, last and in between; unknown keys, the largest unsigned 64-bit seq
    // and an unknown type (which gives Unknown, not an error) must all parse, and device_revoked's
    // reason is dropped.
    struct Case {
        std::string text;
        M want;
    } cases[] = {
        {R"({"type":"auth_ok"})", M{M::AuthOk{}}},
        {std::string(R"({"space_id":")") + kSpace + R"(","seq":18446744073709551615,"extra":[1],"type":"space_changed"})",
         M{M::SpaceChanged{space(), 18446744073709551615ull}}},
        {std::string(R"({"type":"space_added","space_id":")") + kSpace + R"("})", M{M::SpaceAdded{space()}}},
        {std::string(R"({"type":"space_removed","space_id":")") + kSpace + R"("})", M{M::SpaceRemoved{space()}}},
        {std::string(R"({"permission":"write","type":"membership_changed","space_id":")") + kSpace + R"("})",
         M{M::MembershipChanged{space(), Permission::Write}}},
        {R"({"type":"device_revoked","reason":"x"})", M{M::DeviceRevoked{}}},
        {R"({"type":"ping"})", M{M::Ping{}}},
        {R"({"type":"something_new","space_id":7})", M{M::Unknown{}}},
    };
    // Success is asserted before comparing, so a failing case prints the parser's error instead of
    // comparing against an error value.
    for (const auto& c : cases) {
        auto m = WsServerMessage::parse(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
        EXPECT_EQ(*m, c.want) << c.text;
    }
}

// Every text here must be refused: a wrong or repeated type, a missing, negative, fractional or
// repeated seq, a bad UUID, an unknown permission, or a top-level array.
TEST(PushMessages, MalformedServerMessagesFail) {
    const std::string id = kSpace;
    for (const std::string& text : {
             std::string("not json"),
             std::string(R"({"space_id":")") + id + R"("})",                               // no type
             std::string(R"({"type":7})"),                                                 // type not text
             std::string(R"({"type":"ping","type":"ping"})"),                              // repeated type
             std::string(R"({"type":"space_changed","space_id":")") + id + R"("})",        // no seq
             std::string(R"({"type":"space_changed","space_id":"nope","seq":1})"),         // not a UUID
             std::string(R"({"type":"space_changed","space_id":")") + id + R"(","seq":-1})",
             std::string(R"({"type":"space_changed","space_id":")") + id + R"(","seq":1.5})",
             std::string(R"({"type":"space_changed","space_id":")") + id + R"(","seq":1,"seq":2})",
             std::string(R"({"type":"membership_changed","space_id":")") + id + R"(","permission":"admin"})",
             std::string(R"(["type","ping"])"),
         }) {
        EXPECT_FALSE(WsServerMessage::parse(text)) << text;
    }
}

// to_json writes the type key first and escapes the quote and backslash in the token; a token that
// is not valid UTF-8 makes to_json fail instead of writing it.
TEST(PushMessages, ClientMessagesWriteTypeFirst) {
    EXPECT_EQ(*(WsClientMessage{WsClientMessage::Auth{"t\"k\\n"}}.to_json()), R"({"type":"auth","token":"t\"k\\n"})");
    EXPECT_EQ(*WsClientMessage{WsClientMessage::Pong{}}.to_json(), R"({"type":"pong"})");
    EXPECT_FALSE(WsClientMessage{WsClientMessage::Auth{"\xff"}}.to_json());
}

// ---------------------------------------------------------------------------------------------
// The task against the devserver

// Log records captured for the duration of a test.
class LogCapture {
public:
    // The sink flattens each record into its message followed by " name=value" per field, so tests
    // can match substrings such as "error=...". It takes the mutex because the task may log from
    // another thread.
    LogCapture() {
        log::set_sink([this](const log::Record& r) {
            std::string line(r.message);
            for (const auto& f : r.fields) {
                line += fmt::format(" {}=", f.name);
                std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
            }
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        });
    }
    // Resets the global sink so later logging does not call into a destroyed capture.
    ~LogCapture() { log::set_sink({}); }
    // Returns a copy taken under the lock, so callers can go through it while the sink keeps
    // appending.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs a devserver with one user and token, and gives each test a fresh shutdown pair. The task
// runs events::run on a manual clock, so back-off delays and timeouts fire only when the test
// advances it.
class PushChannel : public rt::test::RtTest {
protected:
    // The server must be started first, because settings() reads `port` and the token comes from
    // its model.
    PushChannel() {
        port = server.start();
        user = server.model().add_user("push@example.com");
        token = server.model().issue_token(user.id);
        auto [handle, signal] = rt::make_shutdown();
        shutdown_handle.emplace(std::move(handle));
        shutdown.emplace(std::move(signal));
    }
    // Shutdown is raised before waiting on the task: without it, get(*task) could wait on a task
    // that is still connected or sleeping. The server stops only after the task has ended.
    ~PushChannel() override {
        if (shutdown_handle) shutdown_handle->raise();
        if (task) get(*task);
        server.stop();
    }

    // The back-off records each count `n` under `mutex` and waits `n` seconds, so tests can check
    // the sequence of counts and advance the clock by exactly that much.
    events::Settings settings() {
        events::Settings s;
        s.server = ServerUrl{"", "127.0.0.1", port, false};
        s.token = Token::make(token);
        s.backoff = [this](std::uint32_t n) {
            std::lock_guard lock(mutex);
            backoffs.push_back(n);
            return rt::Duration(std::chrono::seconds(n));
        };
        return s;
    }

    void start(events::Settings s) {
        // Each start makes a new channel, so tests that start twice never read events left over
        // from the earlier run.
        auto [tx, rx_] = rt::channel<PushEvent>(events::kChannelCapacity);
        rx.emplace(std::move(rx_));
        task.emplace(spawn(events::run(std::move(s), std::move(tx), *shutdown, clock)));
    }
    void start() { start(settings()); }

    // The next event, waiting on real time at most a few seconds.
    PushEvent next_event() {
        // The receive runs as a task and get() waits for it; a closed channel gives an empty
        // optional, which fails the test and returns a default event.
        auto t = spawn(rx->receive());
        auto got = get(t);
        if (!got) {
            ADD_FAILURE() << "channel closed";
            return {};
        }
        return std::move(*got);
    }
    // try_receive does not wait, so this only sees events that are already queued.
    bool no_event_pending() { return !rx->try_receive().has_value(); }

    bool task_ended() { return task && get_if_ready(*task); }

    PushHub& hub() { return server.push(); }
    // Returns a copy of the i-th connection the hub has recorded, or an empty one if it is not
    // there yet, so indexing never goes past the end.
    PushHub::Connection connection(std::size_t i) {
        auto all = hub().connections();
        return i < all.size() ? all[i] : PushHub::Connection{};
    }
    bool wait_connections(std::size_t n) {
        return hub().wait_until([n](const auto& cs) { return cs.size() >= n; });
    }
    // The i-th connection must exist before `pred` is applied to it; wait_until blocks until the
    // hub's list satisfies the check.
    bool wait_for(std::size_t i, const std::function<bool(const PushHub::Connection&)>& pred) {
        return hub().wait_until([&](const auto& cs) { return cs.size() > i && pred(cs[i]); });
    }
    // Lets the manual clock pass `d` once the task sleeps on it.
    void pass(rt::Duration d) {
        // Advancing before the task sleeps would move time with no deadline to fire, so this first
        // waits for one sleeper.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(d);
    }

    static PushEvent connected() { return PushEvent{PushEvent::Connected{}}; }
    static PushEvent disconnected() { return PushEvent{PushEvent::Disconnected{}}; }

    devserver::Server server;
    std::uint16_t port = 0;
    devserver::Model::User user;
    std::string token;
    rt::ManualClock clock;
    // These are optional so a test can replace or reset them between runs; the destructor acts
    // only on those still set.
    std::optional<rt::ShutdownHandle> shutdown_handle;
    std::optional<rt::Shutdown> shutdown;
    std::optional<rt::Receiver<PushEvent>> rx;
    std::optional<rt::test::Task<void>> task;
    std::mutex mutex;
    std::vector<std::uint32_t> backoffs;  // guarded by mutex
    // As the last member, it is destroyed first among the members, after the destructor body has
    // ended the task, so the sink is cleared before anything else is torn down.
    LogCapture logs;
};

// The unknown type is dropped silently, the space_changed without seq is logged once, the valid
// one is forwarded with its extra key ignored, ping is answered and not forwarded, and membership
// is forwarded in order.
TEST_F(PushChannel, AuthenticatesAndForwardsServerMessagesInOrder) {
    start();
    EXPECT_EQ(next_event(), connected());
    auto c = connection(0);
    EXPECT_EQ(c.host, fmt::format("127.0.0.1:{}", port));
    ASSERT_EQ(c.texts.size(), 1u);
    // The auth frame is the first text the client sends, with the token spliced in as it stands.
    EXPECT_EQ(c.texts[0], fmt::format(R"({{"type":"auth","token":"{}"}})", token));

    const std::string id = kSpace;
    hub().publish(R"({"type":"new_kind"})");                                        // skipped, no log
    hub().publish(R"({"type":"space_changed","space_id":")" + id + R"("})");        // malformed
    hub().publish(R"({"space_id":")" + id + R"(","seq":42,"extra":true,"type":"space_changed"})");
    hub().publish(R"({"type":"ping"})");
    hub().membership_changed(id, "read");

    using M = WsServerMessage;
    EXPECT_EQ(next_event(), message(M::SpaceChanged{space(), 42}));
    EXPECT_EQ(next_event(), message(M::MembershipChanged{space(), Permission::Read}));
    // The pong is sent asynchronously, so the test waits until the second text shows up before
    // reading it.
    ASSERT_TRUE(wait_for(0, [](const auto& c) { return c.texts.size() == 2; }));
    EXPECT_EQ(connection(0).texts[1], R"({"type":"pong"})");
    EXPECT_TRUE(no_event_pending());

    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 checks for a prefix; a single line in total also shows that the unknown
    // type was not logged.
    EXPECT_EQ(lines[0].rfind("ignoring malformed push frame error=", 0), 0u) << lines[0];
}

// The silent script never sends auth_ok, and the first event is the message itself, so no
// Connected comes before the message.
TEST_F(PushChannel, MessagesBeforeAuthOkAreForwarded) {
    PushScript s;
    s.silent = true;
    hub().script({s});
    start();
    // Waiting for the auth text makes sure the connection exists before the raw frame is sent.
    ASSERT_TRUE(wait_for(0, [](const auto& c) { return c.texts.size() == 1; }));
    // publish() reaches only authenticated connections; raw bytes reach this one too.
    hub().send_raw(websocket_frame(1, R"({"type":"space_added","space_id":")" + std::string(kSpace) + R"("})"));
    EXPECT_EQ(next_event(), message(WsServerMessage::SpaceAdded{space()}));
}

// Close code 4401 gives Unauthorized and 4403 gives DeviceRevoked; each ends the task, and two
// runs make exactly two connections, so neither reconnects.
TEST_F(PushChannel, CloseCodesFromTheServer) {
    struct Case {
        std::uint16_t code;
        PushEvent event;
    } cases[] = {{4401, PushEvent{PushEvent::Unauthorized{}}}, {4403, PushEvent{PushEvent::DeviceRevoked{}}}};
    std::size_t conn = 0;
    for (const auto& c : cases) {
        start();
        EXPECT_EQ(next_event(), connected());
        hub().close_all(c.code);
        EXPECT_EQ(next_event(), c.event);
        get(*task);  // the task ends: no reconnection
        // Reset so the next start() and the destructor do not wait on a finished task again.
        task.reset();
        ASSERT_TRUE(wait_for(conn, [](const auto& s) { return s.ended; }));
        // The connection records the server's code followed by the 1000 the client closes with.
        EXPECT_EQ(connection(conn).closes, (std::vector<std::uint16_t>{c.code, 1000}));
        EXPECT_TRUE(no_event_pending());
        ++conn;
    }
    EXPECT_EQ(hub().connections().size(), 2u);
}

TEST_F(PushChannel, RevokedAndUnknownTokens) {
    // start() reads the token through settings(), so revoking it, or swapping `token` below,
    // affects only the next run.
    server.model().revoke_token(token);
    start();
    EXPECT_EQ(next_event(), PushEvent{PushEvent::DeviceRevoked{}});
    get(*task);
    task.reset();

    token = "not-a-token";
    start();
    EXPECT_EQ(next_event(), PushEvent{PushEvent::Unauthorized{}});
    get(*task);
    task.reset();
    EXPECT_TRUE(no_event_pending());
}

// A device_revoked message, not a close code, ends the task: the client closes once with 1000 and
// no second connection appears.
TEST_F(PushChannel, DeviceRevokedMessageStopsWithClose1000) {
    start();
    EXPECT_EQ(next_event(), connected());
    hub().device_revoked(token);
    EXPECT_EQ(next_event(), PushEvent{PushEvent::DeviceRevoked{}});
    get(*task);
    task.reset();
    ASSERT_TRUE(wait_for(0, [](const auto& s) { return s.ended; }));
    EXPECT_EQ(connection(0).closes, std::vector<std::uint16_t>{1000});
    EXPECT_EQ(hub().connections().size(), 1u);
}

// Code 1001 is neither 4401 nor 4403, so the channel reports Disconnected and sleeps for back-off
// count 1, which is 1 s here; no new connection is made before the clock moves.
TEST_F(PushChannel, OtherCloseReconnectsAfterBackoff) {
    start();
    EXPECT_EQ(next_event(), connected());
    hub().close_all(1001);
    EXPECT_EQ(next_event(), disconnected());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), clock.now() + std::chrono::seconds(1));
    EXPECT_EQ(hub().connections().size(), 1u);
    clock.advance(1s);
    EXPECT_EQ(next_event(), connected());
    EXPECT_EQ(hub().connections().size(), 2u);
    EXPECT_TRUE(logs.contains("push channel closed by server code=1001"));
}

// Three refused handshakes give counts 1, 2, 3, and pass(i + 1) advances exactly each delay. A
// drop after auth_ok asks for count 1 again, which shows that auth_ok resets the count.
TEST_F(PushChannel, FailureCountGrowsUntilAuthOkResetsIt) {
    PushScript refuse;
    refuse.handshake = PushScript::Handshake::Refuse;
    hub().script({refuse, refuse, refuse});
    start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next_event(), disconnected());
        pass(std::chrono::seconds(i + 1));
    }
    EXPECT_EQ(next_event(), connected());
    hub().drop_all();
    EXPECT_EQ(next_event(), disconnected());
    // Waiting for the sleeper makes sure the fourth back-off call has run before `backoffs` is
    // read under the lock.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(backoffs, (std::vector<std::uint32_t>{1, 2, 3, 1}));
    EXPECT_TRUE(logs.contains("push channel failed error=network: websocket upgrade refused: HTTP/1.1 403 Forbidden"));
}

// The server takes the auth frame but never answers, so the pending wait times out at exactly 10
// s: nothing at 10 s less 1 ns, and Disconnected at 10 s.
TEST_F(PushChannel, SilentServerTimesOutBeforeAuth) {
    PushScript s;
    s.silent = true;
    hub().script({s});
    start();
    ASSERT_TRUE(wait_for(0, [](const auto& c) { return c.texts.size() == 1; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The receive is started before the clock moves so that its readiness can be checked right at
    // each step.
    auto event = spawn(rx->receive());
    clock.advance(10s - 1ns);
    EXPECT_FALSE(get_if_ready(event));
    clock.advance(1ns);
    EXPECT_EQ(get(event), disconnected());
    EXPECT_TRUE(logs.contains("push channel failed error=network: push channel timed out")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
}

// Three rounds of 25 s less 1 ns, each ending with a server ping that gets its pong, leave the
// channel up; 3 ns more makes 75 s and the channel times out.
TEST_F(PushChannel, PingFramesDoNotExtendTheMessageLimit) {
    start();
    EXPECT_EQ(next_event(), connected());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(25s - 1ns);
        hub().ping("p" + std::to_string(i));
        ASSERT_TRUE(wait_for(0, [i](const auto& c) { return c.pongs.size() == std::size_t(i + 1); }));
    }
    // 75 s less 3 ns have passed; the pings were answered but do not count as messages.
    clock.advance(3ns);
    EXPECT_EQ(next_event(), disconnected());
    EXPECT_EQ(connection(0).pongs, (std::vector<std::string>{"p0", "p1", "p2"}));
    EXPECT_TRUE(logs.contains("push channel timed out"));
}

// Without a token the task ends at once, with no connection and no event.
TEST_F(PushChannel, NoTokenEndsAtOnce) {
    auto s = settings();
    s.token.reset();
    start(std::move(s));
    get(*task);
    task.reset();
    EXPECT_TRUE(no_event_pending());
    EXPECT_TRUE(hub().connections().empty());
}

// Shutdown while sleeping ends the task with no further event. A new shutdown pair is needed for
// the second half because the first was already raised.
TEST_F(PushChannel, ShutdownEndsTheTaskWithoutEvents) {
    // During the back-off delay.
    PushScript refuse;
    refuse.handshake = PushScript::Handshake::Refuse;
    hub().script({refuse});
    start();
    EXPECT_EQ(next_event(), disconnected());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Raised only after the task sleeps, so the back-off sleep is what gets cut short.
    shutdown_handle->raise();
    get(*task);
    task.reset();
    EXPECT_TRUE(no_event_pending());

    // During a connection: the socket is dropped without a close frame.
    auto [handle, signal] = rt::make_shutdown();
    shutdown_handle.emplace(std::move(handle));
    shutdown.emplace(std::move(signal));
    start();
    EXPECT_EQ(next_event(), connected());
    shutdown_handle->raise();
    get(*task);
    task.reset();
    // The second run is connection 1; its empty `closes` shows the socket was dropped without any
    // close frame.
    ASSERT_TRUE(wait_for(1, [](const auto& c) { return c.ended; }));
    EXPECT_TRUE(connection(1).closes.empty());
    EXPECT_TRUE(no_event_pending());
}

// Dropping the receiver alone is not shown to end anything; the published message gives the task
// something to forward into the closed channel, and it then closes with 1000 and ends.
TEST_F(PushChannel, EngineGoneEndsTheTask) {
    start();
    EXPECT_EQ(next_event(), connected());
    rx.reset();
    hub().space_added(kSpace);
    get(*task);
    task.reset();
    ASSERT_TRUE(wait_for(0, [](const auto& c) { return c.ended; }));
    EXPECT_EQ(connection(0).closes, std::vector<std::uint16_t>{1000});
}

// Faults of the server end only the connection: Disconnected, the error logged, a reconnect.
TEST_F(PushChannel, ServerFaultsEndTheConnection) {
    // 70000 bytes in one frame exceeds the message limit, and so do two 40000-byte fragments
    // (80000 together), so the limit applies to the assembled message.
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        PushScript script;
        std::string error;
    };
    auto raw = [](std::vector<std::string> frames) {
        PushScript s;
        s.raw_after_auth = std::move(frames);
        return s;
    };
    PushScript bad_accept;
    bad_accept.handshake = PushScript::Handshake::BadAccept;
    std::string masked = websocket_frame(1, "abcd");
    // Sets the MASK bit in the second header byte; server frames must not be masked.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    // One script per case, used by successive connections in this order.
    const Case cases[] = {
        {"bad accept", bad_accept, "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
        {"oversized", raw({websocket_frame(1, big)}), "protocol: websocket: message too large"},
        {"oversized fragments",
         raw({websocket_frame(1, std::string(40000, 'a'), false), websocket_frame(0, std::string(40000, 'b'))}),
         "protocol: websocket: message too large"},
        {"masked", raw({masked}), "protocol: websocket: server frames must not be masked"},
        {"reserved bits", raw({websocket_frame(1, "{}", true, 0x20)}), "protocol: websocket: reserved bits set"},
        {"bad utf-8", raw({websocket_frame(1, "\xff")}), "protocol: websocket: text frame is not UTF-8"},
    };
    std::vector<PushScript> scripts;
    for (const auto& c : cases) scripts.push_back(c.script);
    hub().script(scripts);
    start();
    for (const auto& c : cases) {
        PushEvent ev = next_event();
        // A bad accept fails during the handshake, before any Connected; the raw cases get auth_ok
        // first, so a Connected comes before their Disconnected.
        if (ev == connected()) ev = next_event();
        EXPECT_EQ(ev, disconnected()) << c.name;
        EXPECT_TRUE(logs.contains("push channel failed error=" + c.error)) << c.name;
        // 60 s is longer than any back-off delay requested here, which is n seconds for small
        // counts n.
        pass(60s);
    }
    // A fragmented message within the limit is assembled, and the channel works again.
    EXPECT_EQ(next_event(), connected());
    // Text fragment, then a ping control frame (opcode 9) between fragments, then the
    // continuation: the ping must not break the assembly.
    hub().send_raw(websocket_frame(1, R"({"type":"space_removed",)", false) +
                      websocket_frame(9, "mid") +
                      websocket_frame(0, R"("space_id":")" + std::string(kSpace) + R"("})"));
    EXPECT_EQ(next_event(), message(WsServerMessage::SpaceRemoved{space()}));
}

// The task as the engine starts it: from the connection's API client, with its retry policy.
TEST_F(PushChannel, DefaultBackoffFromTheApiClient) {
    // Builds the client with the default config and the manual clock; the run overload that takes
    // it gets its token and back-off from it.
    auto make = [&](std::optional<Token> t) {
        auto api = ApiClient::create(rt.executor(), ServerUrl{fmt::format("http://127.0.0.1:{}", port), "127.0.0.1",
                                                              port, false},
                                     std::move(t), ClientConfig::defaults(), clock);
        EXPECT_TRUE(api);
        return std::move(*api);
    };
    auto start_with = [&](std::shared_ptr<ApiClient> api) {
        auto [tx, rx_] = rt::channel<PushEvent>(events::kChannelCapacity);
        rx.emplace(std::move(rx_));
        // No clock is passed here, yet the delays appear on the manual clock that was given to the
        // client.
        task.emplace(spawn(events::run(std::move(api), std::move(tx), *shutdown)));
    };
    // The time left until the single sleeper's deadline.
    auto delay_ahead = [&] {
        EXPECT_TRUE(clock.wait_for_sleepers(1));
        return *clock.next_deadline() - clock.now();
    };

    // A client with no token makes the task end at once.
    start_with(make(std::nullopt));
    get(*task);
    task.reset();
    EXPECT_TRUE(no_event_pending());

    PushScript refuse;
    refuse.handshake = PushScript::Handshake::Refuse;
    hub().script({refuse, refuse, refuse, refuse, refuse});
    start_with(make(Token::make(token)));
    for (int failures = 1; failures <= 5; ++failures) {
        EXPECT_EQ(next_event(), disconnected());
        // The ceilings for failures 1 to 5 are 1, 2, 4, 8 and 16 s; the delay is only checked to
        // be at most that, and advancing by the ceiling always fires it.
        const auto ceiling = std::chrono::seconds(1 << (failures - 1));
        EXPECT_LE(delay_ahead(), ceiling) << failures;
        clock.advance(ceiling);
    }
    EXPECT_EQ(next_event(), connected());
    hub().drop_all();
    EXPECT_EQ(next_event(), disconnected());
    // After a connected session the count starts over, so the next delay is again at most 1 s.
    EXPECT_LE(delay_ahead(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace lodra::remote
