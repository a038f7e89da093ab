/*
 * Exercises the runtime's signalling primitives on a started runtime: shutdown signals, the
 * coalescing WakeSignal and bounded channels. A ManualClock supplies deadlines. Each test spawns
 * coroutines onto the runtime and then blocks on their futures from the test thread. The test
 * advances the clock by hand, so a timeout fires only when the test says so. The last test
 * combines the pieces the way a control loop would: every source rings one WakeSignal, and the
 * loop drains everything by polling before it parks again.
 */
#include "rt_test_util.hpp"

#include "lodra/core/rt/channel.hpp"
#include "lodra/core/rt/clock.hpp"
#include "lodra/core/rt/shutdown.hpp"
#include "lodra/core/rt/wake.hpp"


#include <map>
#include <thread>
#include <vector>

namespace lodra::rt {
namespace {

using namespace std::chrono_literals;
using test::RtTest;

class SignalTest : public RtTest {
protected:
    // Fake time shared by the test's coroutines. Sleeps and deadlines on it move only when the
    // test calls advance, so tests first use wait_for_sleepers to be sure the waiter is parked.
    ManualClock clock;
};

// ---- Shutdown ----

TEST_F(SignalTest, ShutdownWaitCompletesWhenRaisedBeforeOrAfter) {
    auto [handle, shutdown] = make_shutdown();
    auto later = spawn(shutdown.wait());
    // Parked waiters are invisible; a short real-time check that it did not complete on its own.
    EXPECT_FALSE(test::RtTest::get_if_ready(later));
    // Raising after the waiter has parked must wake it. The final wait then covers the
    // already-raised path.
    handle.raise();
    get(later);
    EXPECT_TRUE(shutdown.is_raised());
    run(shutdown.wait());  // at once when already raised
}

TEST_F(SignalTest, ShutdownWaitCompletesWhenEveryHandleIsDropped) {
    auto [handle, shutdown] = make_shutdown();
    // A second owner of the raising side, held in an optional so it can be dropped at a chosen
    // point.
    auto copy = std::optional<ShutdownHandle>(handle);
    auto waiting = spawn(shutdown.wait());
    { auto gone = std::move(handle); }
    EXPECT_FALSE(shutdown.is_done());  // a copy still holds the raising side
    EXPECT_FALSE(test::RtTest::get_if_ready(waiting));
    // Dropping the last handle ends the shutdown without raising it: the wait completes, is_raised
    // stays false and is_done turns true.
    copy.reset();
    get(waiting);
    EXPECT_FALSE(shutdown.is_raised());
    EXPECT_TRUE(shutdown.is_done());
    run(shutdown.wait());
}

TEST_F(SignalTest, ShutdownRaceRaiseWhileWaitersRegister) {
    for (int round = 0; round < 200; ++round) {
        auto [handle, shutdown] = make_shutdown();
        std::vector<test::Task<void>> waits;
        // The capture copies the handle, so the thread owns its own raising side. Over 200 rounds,
        // the raise races the four wait registrations below, and every waiter must complete
        // whichever side wins.
        std::thread raiser([h = handle] { h.raise(); });
        for (int i = 0; i < 4; ++i) waits.push_back(spawn(shutdown.wait()));
        raiser.join();
        for (auto& w : waits) get(w);
    }
}

TEST_F(SignalTest, ShutdownWaitLosesARaceAgainstADeadlineAndCanWaitAgain) {
    auto [handle, shutdown] = make_shutdown();
    auto timed = spawn(with_timeout(clock, 10s, shutdown.wait()));
    // Advancing before the timeout's sleeper is registered would step past its deadline unseen, so
    // the test first waits for exactly one sleeper.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(10s);
    // with_timeout yields false here. The shutdown must still accept a fresh waiter, which the
    // later raise completes.
    EXPECT_FALSE(get(timed));
    auto again = spawn(shutdown.wait());
    handle.raise();
    get(again);
}

// ---- WakeSignal ----

TEST_F(SignalTest, WakeSignalCoalescesAndWakesOneWaiterAtATime) {
    WakeSignal bell;
    // Two notifies with no waiter leave a single stored wake-up.
    bell.notify();
    bell.notify();
    run(bell.wait());               // the stored wake-up
    EXPECT_FALSE(bell.try_take());  // the two rings were one

    auto first = spawn(bell.wait());
    auto second = spawn(bell.wait());
    // One notify frees exactly one of the two parked waiters, and which one is not fixed. The
    // second notify frees the other.
    bell.notify();
    ASSERT_TRUE(test::eventually([&] { return !pending(first) || !pending(second); }));
    EXPECT_TRUE(pending(first) != pending(second));
    bell.notify();
    get(first);
    get(second);
}

// ---- Channels ----

TEST_F(SignalTest, ChannelBoundsOrderAndClose) {
    // Capacity 2. The third try_send reports Full and leaves the moved-from string untouched, so
    // the caller can retry with the same value.
    auto [tx, rx] = channel<std::string>(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(tx.try_send(a), TrySend::Sent);
    EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Sent);
    EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Full);
    EXPECT_EQ(c, "c");  // not taken
    EXPECT_EQ(rx.try_receive(), "a");
    // Receiving "a" frees one slot, so the retried "c" now fits behind "b", and receives come out
    // b then c.
    EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Sent);
    EXPECT_EQ(run(rx.receive()), "b");
    EXPECT_EQ(run(rx.receive()), "c");
    EXPECT_EQ(rx.try_receive(), std::nullopt);

    // The last sender gone: what was sent is still delivered, then none.
    auto extra = tx;
    // extra is a copy of tx, so the channel has two senders. It finishes only after both are
    // dropped, and the buffered "d" is still delivered before receive returns nullopt.
    EXPECT_EQ(extra.try_send("d"), TrySend::Sent);
    { auto gone = std::move(tx); }
    { auto gone = std::move(extra); }
    EXPECT_EQ(run(rx.receive()), "d");
    EXPECT_EQ(run(rx.receive()), std::nullopt);
    EXPECT_TRUE(rx.is_finished());
}

TEST_F(SignalTest, ChannelReceiverDropClosesSendersEvenWhileTheyWait) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    // The one slot is already full, so this send parks until the try_receive below frees it.
    auto blocked = spawn(tx.send(2));
    EXPECT_FALSE(test::RtTest::get_if_ready(blocked));
    EXPECT_EQ(rx.try_receive(), 1);  // space: the waiting send goes through
    EXPECT_TRUE(get(blocked));
    auto blocked_again = spawn(tx.send(3));
    { auto gone = std::move(rx); }
    // With the receiver dropped, the parked send completes with false, and later try_send calls
    // report Closed.
    EXPECT_FALSE(get(blocked_again));
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(SignalTest, ChannelManySendersLoseNothingAndKeepEachSendersOrder) {
    constexpr int senders = 8, per_sender = 500;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    std::vector<test::Task<void>> sends;
    for (int s = 0; s < senders; ++s) {
        // Each of the 8 coroutines takes its own copy of tx and sends (id, i) for i from 0 to 499
        // through a 16-slot buffer, so sends park often.
        sends.push_back(spawn([](Sender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
            for (int i = 0; i < per_sender; ++i) {
                auto op = out.send({id, i});
                bool sent = co_await std::move(op);
                EXPECT_TRUE(sent);
            }
        }(tx, s)));
    }
    { auto gone = std::move(tx); }
    // The test's own tx was dropped, so only the coroutine copies remain. receive returns nullopt
    // once the last sender finishes, which ends the loop.
    auto received = run([](Receiver<std::pair<int, int>> in) -> asio::awaitable<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> got;
        while (auto m = co_await in.receive()) got[m->first].push_back(m->second);
        co_return got;
    }(std::move(rx)));
    for (auto& s : sends) get(s);
    ASSERT_EQ(received.size(), std::size_t{senders});
    for (auto& [id, seq] : received) {
        ASSERT_EQ(seq.size(), std::size_t{per_sender}) << id;
        // The senders interleave, yet each sender's list must read exactly 0 to 499 in order.
        for (int i = 0; i < per_sender; ++i) ASSERT_EQ(seq[i], i) << id;
    }
}

TEST_F(SignalTest, TimedOutReceiveLosesNoMessage) {
    auto [tx, rx] = channel<int>(4);
    // The receive is cancelled at 75 seconds. The message sent afterwards must still reach a fresh
    // receive, so the cancelled one must not have taken it.
    auto timed = spawn(with_timeout(clock, 75s, rx.receive()));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(75s);
    EXPECT_EQ(get(timed), std::nullopt);
    EXPECT_EQ(tx.try_send(5), TrySend::Sent);
    EXPECT_EQ(run(rx.receive()), 5);
}

// The selection of an engine's control loop: one doorbell rung by every source, then polling.
TEST_F(SignalTest, DoorbellSelectionOverChannelsShutdownAndTickLosesNothing) {
    auto [handle, shutdown] = make_shutdown();
    auto [triggers_tx, triggers] = channel<int>(256);
    auto [events_tx, events] = channel<int>(64);
    WakeSignal bell;
    // Once attached, each source rings the bell on new input, so a single wait on the bell covers
    // all three.
    triggers.attach(bell);
    events.attach(bell);
    shutdown.attach(bell);

    struct Seen {
        int triggers = 0, events = 0, ticks = 0;
    };
    // The loop drains both channels and polls the tick and shutdown, and parks only after a pass
    // that found nothing. A ring during a pass stays stored in the bell, so the next wait returns
    // at once instead of sleeping.
    auto loop = [&]() -> asio::awaitable<Seen> {
        Seen seen;
        Interval tick(clock, 2s);
        for (;;) {
            bool any = false;
            while (triggers.try_receive()) ++seen.triggers, any = true;
            while (events.try_receive()) ++seen.events, any = true;
            if (tick.poll()) ++seen.ticks, any = true;
            if (shutdown.is_raised()) co_return seen;
            if (any) continue;
            // The tick's deadline caps the wait on the bell, so the tick is polled on time even
            // when no input arrives.
            auto wait = with_deadline(clock, tick.deadline(), bell.wait());
            co_await std::move(wait);
        }
    };
    auto result = spawn(loop());

    constexpr int per_thread = 2000;
    // try_send is retried on Full, and i counts only accepted sends, so exactly 2000 values reach
    // each channel.
    std::thread a([&, tx = triggers_tx] {
        for (int i = 0; i < per_thread;)
            if (tx.try_send(i) == TrySend::Sent) ++i;
    });
    std::thread b([&, tx = events_tx] {
        for (int i = 0; i < per_thread;)
            if (tx.try_send(i) == TrySend::Sent) ++i;
    });
    a.join();
    b.join();
    // After the senders finish, the loop parks on its deadline. Advancing 2 seconds fires one
    // tick. The eventually check waits until the loop has re-parked with its next deadline 2
    // seconds ahead, so the raise cannot overtake an unseen tick.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == clock.now() + 2s; }));
    handle.raise();
    auto seen = get(result);
    EXPECT_EQ(seen.triggers, per_thread);
    EXPECT_EQ(seen.events, per_thread);
    // One tick, because the clock moved only 2 seconds in total.
    EXPECT_EQ(seen.ticks, 1);
}

}  // namespace
}  // namespace lodra::rt
