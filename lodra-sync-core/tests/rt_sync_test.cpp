/*
 * Covers the runtime's synchronisation and timing primitives together: shutdown signals, the
 * coalescing WakeSignal, bounded channels, a FIFO semaphore, the manual clock, Interval and the
 * timeout helpers. Coroutines run on the fixture's runtime while the test thread blocks on their
 * futures and drives a ManualClock by hand. Timed tests first wait until the clock reports the
 * expected sleeper count, because advancing earlier would pass a deadline before anything waits on
 * it. Race tests repeat 200 rounds against a second thread to hit both orderings.
 */
#include "rt_test_util.hpp"

#include "lodra/core/rt/channel.hpp"
#include "lodra/core/rt/clock.hpp"
#include "lodra/core/rt/semaphore.hpp"
#include "lodra/core/rt/shutdown.hpp"
#include "lodra/core/rt/wake.hpp"

#include <boost/system/system_error.hpp>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lodra::rt {
namespace {

using namespace std::chrono_literals;
using test::RtTest;

class SyncTest : public RtTest {
protected:
    // Fake time that moves only when a test calls advance. Every with_timeout on it registers one
    // sleeper, which tests wait for before advancing.
    ManualClock clock;
};

// ---- Shutdown ----

TEST_F(SyncTest, ShutdownWaitCompletesWhenRaisedBeforeOrAfter) {
    auto [handle, shutdown] = make_shutdown();
    auto later = spawn(shutdown.wait());
    // Parked waiters are invisible; a short real-time check that it did not complete on its own.
    EXPECT_FALSE(test::RtTest::get_if_ready(later));
    // A raise after the waiter has parked must wake it. The wait after it checks the path where
    // the shutdown is already raised.
    handle.raise();
    get(later);
    EXPECT_TRUE(shutdown.is_raised());
    run(shutdown.wait());  // at once when already raised
}

TEST_F(SyncTest, ShutdownWaitCompletesWhenEveryHandleIsDropped) {
    auto [handle, shutdown] = make_shutdown();
    // Keeps a second raising handle alive in an optional, so the test controls when the last one
    // goes.
    auto copy = std::optional<ShutdownHandle>(handle);
    auto waiting = spawn(shutdown.wait());
    { auto gone = std::move(handle); }
    EXPECT_FALSE(shutdown.is_done());  // a copy still holds the raising side
    EXPECT_FALSE(test::RtTest::get_if_ready(waiting));
    // Dropping the last handle completes waiters without raising: is_raised stays false while
    // is_done becomes true.
    copy.reset();
    get(waiting);
    EXPECT_FALSE(shutdown.is_raised());
    EXPECT_TRUE(shutdown.is_done());
    run(shutdown.wait());
}

TEST_F(SyncTest, ShutdownRaceRaiseWhileWaitersRegister) {
    for (int round = 0; round < 200; ++round) {
        auto [handle, shutdown] = make_shutdown();
        std::vector<test::Task<void>> waits;
        // The thread gets its own copy of the handle and raises while four waits register.
        // Whichever comes first, all four must finish, in each of 200 rounds.
        std::thread raiser([h = handle] { h.raise(); });
        for (int i = 0; i < 4; ++i) waits.push_back(spawn(shutdown.wait()));
        raiser.join();
        for (auto& w : waits) get(w);
    }
}

TEST_F(SyncTest, ShutdownWaitLosesARaceAgainstADeadlineAndCanWaitAgain) {
    auto [handle, shutdown] = make_shutdown();
    auto timed = spawn(with_timeout(clock, 10s, shutdown.wait()));
    // Waiting for the single sleeper keeps the advance from skipping past a deadline that is not
    // yet registered.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(10s);
    // The shutdown wait lost to the deadline. The shutdown stays usable, and a new waiter
    // completes on the later raise.
    EXPECT_FALSE(get(timed));
    auto again = spawn(shutdown.wait());
    handle.raise();
    get(again);
}

// ---- WakeSignal ----

TEST_F(SyncTest, WakeSignalCoalescesAndWakesOneWaiterAtATime) {
    WakeSignal bell;
    // Rings with no waiter collapse into one stored wake-up.
    bell.notify();
    bell.notify();
    run(bell.wait());               // the stored wake-up
    EXPECT_FALSE(bell.try_take());  // the two rings were one

    auto first = spawn(bell.wait());
    auto second = spawn(bell.wait());
    // A single notify frees one of the two parked waiters, not both. Which one is not fixed, and
    // the next notify frees the other.
    bell.notify();
    ASSERT_TRUE(test::eventually([&] { return !pending(first) || !pending(second); }));
    EXPECT_TRUE(pending(first) != pending(second));
    bell.notify();
    get(first);
    get(second);
}

// ---- Channels ----

TEST_F(SyncTest, ChannelBoundsOrderAndClose) {
    auto [tx, rx] = channel<std::string>(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(tx.try_send(a), TrySend::Sent);
    EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Sent);
    // The buffer of 2 is full, so try_send reports Full and leaves c intact for a retry.
    EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Full);
    EXPECT_EQ(c, "c");  // not taken
    EXPECT_EQ(rx.try_receive(), "a");
    // The freed slot takes "c" behind "b", so the two receives below give "b" then "c".
    EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Sent);
    EXPECT_EQ(run(rx.receive()), "b");
    EXPECT_EQ(run(rx.receive()), "c");
    EXPECT_EQ(rx.try_receive(), std::nullopt);

    // The last sender gone: what was sent is still delivered, then none.
    auto extra = tx;
    // Two senders exist now. The channel finishes only after both are dropped, and "d" is
    // delivered before the nullopt that marks the end.
    EXPECT_EQ(extra.try_send("d"), TrySend::Sent);
    { auto gone = std::move(tx); }
    { auto gone = std::move(extra); }
    EXPECT_EQ(run(rx.receive()), "d");
    EXPECT_EQ(run(rx.receive()), std::nullopt);
    EXPECT_TRUE(rx.is_finished());
}

TEST_F(SyncTest, ChannelReceiverDropClosesSendersEvenWhileTheyWait) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    // With the single slot already holding 1, this send parks until the slot empties.
    auto blocked = spawn(tx.send(2));
    EXPECT_FALSE(test::RtTest::get_if_ready(blocked));
    EXPECT_EQ(rx.try_receive(), 1);  // space: the waiting send goes through
    EXPECT_TRUE(get(blocked));
    auto blocked_again = spawn(tx.send(3));
    { auto gone = std::move(rx); }
    // Dropping the receiver completes the parked send with false. After that, try_send reports
    // Closed and is_closed is true.
    EXPECT_FALSE(get(blocked_again));
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(SyncTest, ChannelManySendersLoseNothingAndKeepEachSendersOrder) {
    constexpr int senders = 8, per_sender = 500;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    std::vector<test::Task<void>> sends;
    for (int s = 0; s < senders; ++s) {
        // Eight coroutines, each with its own Sender copy, push (id, 0..499) through 16 slots, so
        // senders park and wake many times.
        sends.push_back(spawn([](Sender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
            for (int i = 0; i < per_sender; ++i) {
                auto op = out.send({id, i});
                bool sent = co_await std::move(op);
                EXPECT_TRUE(sent);
            }
        }(tx, s)));
    }
    { auto gone = std::move(tx); }
    // The test's tx is gone, so the receive loop ends with nullopt only after all eight coroutines
    // have dropped their copies.
    auto received = run([](Receiver<std::pair<int, int>> in) -> asio::awaitable<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> got;
        while (auto m = co_await in.receive()) got[m->first].push_back(m->second);
        co_return got;
    }(std::move(rx)));
    for (auto& s : sends) get(s);
    ASSERT_EQ(received.size(), std::size_t{senders});
    for (auto& [id, seq] : received) {
        ASSERT_EQ(seq.size(), std::size_t{per_sender}) << id;
        // Order must hold within each sender: position i of sender id's list holds i.
        for (int i = 0; i < per_sender; ++i) ASSERT_EQ(seq[i], i) << id;
    }
}

TEST_F(SyncTest, TimedOutReceiveLosesNoMessage) {
    auto [tx, rx] = channel<int>(4);
    // The receive times out at 75 seconds. The message sent afterwards must not be lost to the
    // cancelled receive.
    auto timed = spawn(with_timeout(clock, 75s, rx.receive()));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(75s);
    EXPECT_EQ(get(timed), std::nullopt);
    EXPECT_EQ(tx.try_send(5), TrySend::Sent);
    EXPECT_EQ(run(rx.receive()), 5);
}

// The selection of an engine's control loop: one doorbell rung by every source, then polling.
TEST_F(SyncTest, DoorbellSelectionOverChannelsShutdownAndTickLosesNothing) {
    auto [handle, shutdown] = make_shutdown();
    auto [triggers_tx, triggers] = channel<int>(256);
    auto [events_tx, events] = channel<int>(64);
    WakeSignal bell;
    // All three sources ring the same bell when they get input, so the loop parks on one wait.
    triggers.attach(bell);
    events.attach(bell);
    shutdown.attach(bell);

    struct Seen {
        int triggers = 0, events = 0, ticks = 0;
    };
    // Each pass drains both channels and polls tick and shutdown. The loop parks only after an
    // empty pass, and a ring arriving mid-pass stays stored, so the next wait returns at once.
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
            // The bell wait is cut off at the tick's deadline, so ticks are polled on time with no
            // input.
            auto wait = with_deadline(clock, tick.deadline(), bell.wait());
            co_await std::move(wait);
        }
    };
    auto result = spawn(loop());

    constexpr int per_thread = 2000;
    // Spinning on Full without counting it means exactly 2000 values are accepted per thread.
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
    // The loop is parked once the senders are done. A 2-second advance fires one tick, and the
    // eventually check confirms the loop re-parked with its deadline 2 seconds on before shutdown
    // is raised.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == clock.now() + 2s; }));
    handle.raise();
    auto seen = get(result);
    EXPECT_EQ(seen.triggers, per_thread);
    EXPECT_EQ(seen.events, per_thread);
    // Only 2 seconds passed, so exactly one tick.
    EXPECT_EQ(seen.ticks, 1);
}

// ---- Semaphore ----

TEST_F(SyncTest, SemaphoreServesWaitersInOrder) {
    Semaphore sem(1);
    // Taking the only permit makes every acquire below park.
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    std::vector<int> order;
    std::mutex m;
    std::vector<test::Task<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        // The Semaphore copy passed in shares the permits and queue with sem, as sem.waiting
        // counts it.
        waiters.push_back(spawn([](Semaphore s, int id, std::vector<int>& out, std::mutex& mu) -> asio::awaitable<void> {
            auto p = co_await s.acquire();
            std::lock_guard lk(mu);
            out.push_back(id);
        }(sem, i, order, m)));
        // Waiting until each waiter is queued before spawning the next fixes the queue order 0, 1,
        // 2 that the test then expects.
        ASSERT_TRUE(test::eventually([&] { return sem.waiting() == std::size_t(i + 1); }));
    }
    EXPECT_FALSE(sem.try_acquire());
    held.reset();  // each waiter in turn takes the permit and hands it on
    for (auto& w : waiters) get(w);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Each permit goes back when its holder finishes, so after the last waiter the single permit
    // is available again.
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SyncTest, SemaphoreCancelledWaiterKeepsPermitsWhole) {
    Semaphore sem(0);
    // With zero permits the acquire parks, and the 5-second timeout cancels it.
    auto timed = spawn(with_timeout(clock, 5s, sem.acquire()));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(5s);
    EXPECT_FALSE(get(timed).has_value());
    // The cancelled acquire has left the queue, so the permit added next stays available instead
    // of going to a waiter that is gone.
    EXPECT_EQ(sem.waiting(), 0u);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SyncTest, SemaphoreRaceCancelWhilePermitIsReleased) {
    for (int round = 0; round < 200; ++round) {
        Semaphore sem(0);
        // The acquired permit, if any, is dropped inside the coroutine, so the count can be
        // checked after get.
        auto timed = spawn([](Semaphore s, Clock& c) -> asio::awaitable<bool> {
            auto op = with_timeout(c, 1s, s.acquire());
            auto permit = co_await std::move(op);
            co_return permit.has_value();  // dropped here if acquired
        }(sem, clock));
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        ASSERT_TRUE(test::eventually([&] { return sem.waiting() == 1; }));
        // A release on another thread races the 1-second timeout. Whichever wins, the one permit
        // must end up available and no waiter queued.
        std::thread releaser([&] { sem.add_permits(1); });
        clock.advance(1s);
        releaser.join();
        get(timed);
        EXPECT_EQ(sem.available(), 1u) << round;
        EXPECT_EQ(sem.waiting(), 0u);
    }
}

// ---- Clocks, intervals and deadlines ----

TEST_F(SyncTest, ManualClockFiresDueSleepersOnly) {
    SystemTime start = clock.system_now();
    // Two sleepers with deadlines at 1 and 60 seconds.
    auto soon = spawn(clock.sleep_for(1s));
    auto late = spawn(clock.sleep_for(60s));
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(999ms);
    // 999 ms is short of the first deadline, so both still sleep. The next 1 ms makes the first
    // one due.
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1ms);
    get(soon);
    EXPECT_TRUE(pending(late));
    clock.advance(59s);
    get(late);
    // system_now moves with advance too: 999 ms + 1 ms + 59 s = 60 s.
    EXPECT_EQ(clock.system_now() - start, 60s);
    run(clock.sleep_until(clock.now() - 1s));  // past deadline: at once
}

TEST_F(SyncTest, IntervalTicksOnPeriodAndSkipsMissedTicks) {
    Interval tick(clock, 2s);
    auto start = clock.now();
    // The first tick is due one period after creation, at start + 2 s.
    auto first = spawn(tick.tick());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    get(first);
    // A fired tick moves the deadline one period on, to start + 4 s.
    EXPECT_EQ(tick.deadline(), start + 4s);
    clock.advance(7s);  // three ticks missed while busy
    EXPECT_TRUE(tick.poll());
    // At start + 9 s, the missed ticks at 4, 6 and 8 fold into one poll. The next deadline is one
    // period after now, start + 11 s, not start + 10 s.
    EXPECT_EQ(tick.deadline(), start + 11s);
    // Nothing is due again until start + 11 s.
    EXPECT_FALSE(tick.poll());
}

TEST_F(SyncTest, DeadlineHelperResultsAndErrors) {
    // Finishes first.
    auto fast = [](Clock& c) -> asio::awaitable<int> {
        co_await c.sleep_for(1s);
        co_return 42;
    };
    auto won = spawn(with_timeout(clock, 2s, fast(clock)));
    // Two sleepers: the operation's own 1-second sleep and the 2-second deadline.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(1s);
    EXPECT_EQ(get(won), 42);
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 0; }));  // the deadline timer was cancelled

    // An exception of the operation propagates at once instead of waiting for the deadline.
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("failed");
        co_return 0;
    };
    // The manual clock is never advanced here, so run can return only because the exception
    // arrives before the deadline.
    EXPECT_THROW(run(with_timeout(clock, 1h, failing())), std::runtime_error);

    // The real clock, with a tiny limit.
    WakeSignal never;
    // real_clock runs on real time, so a WakeSignal that is never rung loses to the 1 ms limit and
    // with_timeout yields false.
    EXPECT_FALSE(run(with_timeout(real_clock(), 1ms, never.wait())));
}

}  // namespace
}  // namespace lodra::rt
