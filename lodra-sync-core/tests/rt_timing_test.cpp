/*
 * Tests the semaphore and the time helpers on a started runtime, with a ManualClock the test
 * advances by hand. The semaphore tests check FIFO hand-off, that a timed-out acquire leaves no
 * queued waiter and keeps the permit count whole, and a 200-round race between a release and a
 * timeout. The clock tests check which sleepers fire, how Interval folds missed ticks, and what
 * with_timeout gives for a value, a late answer to cancellation, an exception and the real clock.
 */
#include "rt_test_util.hpp"

#include "lodra/core/rt/clock.hpp"
#include "lodra/core/rt/semaphore.hpp"
#include "lodra/core/rt/wake.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lodra::rt {
namespace {

using namespace std::chrono_literals;
using test::RtTest;

class TimingTest : public RtTest {
protected:
    // Deadlines here fire only on advance, after the test has seen the expected number of
    // sleepers.
    ManualClock clock;
};

// ---- Semaphore ----

TEST_F(TimingTest, SemaphoreServesWaitersInOrder) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    std::vector<int> order;
    std::mutex m;
    std::vector<test::Task<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(spawn([](Semaphore s, int id, std::vector<int>& out, std::mutex& mu) -> asio::awaitable<void> {
            auto p = co_await s.acquire();
            std::lock_guard lk(mu);
            out.push_back(id);
        }(sem, i, order, m)));
        // Each waiter must be queued before the next is spawned, so the FIFO order under test is
        // 0, 1, 2.
        ASSERT_TRUE(test::eventually([&] { return sem.waiting() == std::size_t(i + 1); }));
    }
    EXPECT_FALSE(sem.try_acquire());
    held.reset();  // each waiter in turn takes the permit and hands it on
    for (auto& w : waiters) get(w);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(TimingTest, SemaphoreCancelledWaiterKeepsPermitsWhole) {
    Semaphore sem(0);
    auto timed = spawn(with_timeout(clock, 5s, sem.acquire()));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(5s);
    EXPECT_FALSE(get(timed).has_value());
    EXPECT_EQ(sem.waiting(), 0u);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(TimingTest, SemaphoreRaceCancelWhilePermitIsReleased) {
    for (int round = 0; round < 200; ++round) {
        Semaphore sem(0);
        auto timed = spawn([](Semaphore s, Clock& c) -> asio::awaitable<bool> {
            auto op = with_timeout(c, 1s, s.acquire());
            auto permit = co_await std::move(op);
            co_return permit.has_value();  // dropped here if acquired
        }(sem, clock));
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        ASSERT_TRUE(test::eventually([&] { return sem.waiting() == 1; }));
        // The permit is released on another thread while the timeout fires. In either order the
        // permit must come back whole, with no waiter left.
        std::thread releaser([&] { sem.add_permits(1); });
        clock.advance(1s);
        releaser.join();
        get(timed);
        EXPECT_EQ(sem.available(), 1u) << round;
        EXPECT_EQ(sem.waiting(), 0u);
    }
}

// ---- Clocks, intervals and deadlines ----

TEST_F(TimingTest, ManualClockFiresDueSleepersOnly) {
    SystemTime start = clock.system_now();
    auto soon = spawn(clock.sleep_for(1s));
    auto late = spawn(clock.sleep_for(60s));
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    // The 1-second sleeper is 1 ms short of due, so both sleepers remain.
    clock.advance(999ms);
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1ms);
    get(soon);
    EXPECT_TRUE(pending(late));
    clock.advance(59s);
    get(late);
    EXPECT_EQ(clock.system_now() - start, 60s);
    run(clock.sleep_until(clock.now() - 1s));  // past deadline: at once
}

TEST_F(TimingTest, IntervalTicksOnPeriodAndSkipsMissedTicks) {
    Interval tick(clock, 2s);
    auto start = clock.now();
    auto first = spawn(tick.tick());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    get(first);
    EXPECT_EQ(tick.deadline(), start + 4s);
    clock.advance(7s);  // three ticks missed while busy
    EXPECT_TRUE(tick.poll());
    // At start + 9 s, one poll covers the ticks missed at 4, 6 and 8, and the next deadline is now
    // + 2 s.
    EXPECT_EQ(tick.deadline(), start + 11s);
    EXPECT_FALSE(tick.poll());
}

TEST_F(TimingTest, DeadlineHelperResultsAndErrors) {
    // Finishes first.
    auto fast = [](Clock& c) -> asio::awaitable<int> {
        co_await c.sleep_for(1s);
        co_return 42;
    };
    auto won = spawn(with_timeout(clock, 2s, fast(clock)));
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(1s);
    EXPECT_EQ(get(won), 42);
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 0; }));  // the deadline timer was cancelled

    // Loses to the deadline even when it answers the cancellation with a value.
    auto stubborn = [](Clock& c) -> asio::awaitable<int> {
        // Catching system_error turns the cancellation of the hour-long sleep into a normal return
        // of 7.
        try {
            co_await c.sleep_for(1h);
        } catch (const boost::system::system_error&) {
        }
        co_return 7;
    };
    auto lost = spawn(with_timeout(clock, 2s, stubborn(clock)));
    // Both the hour-long sleep and the 2-second deadline are registered.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(2s);
    // The deadline fired first, so the late 7 is discarded and the result is nullopt.
    EXPECT_EQ(get(lost), std::nullopt);

    // An exception of the operation propagates at once instead of waiting for the deadline.
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("failed");
        co_return 0;
    };
    // The clock never moves here, so only the exception, arriving first, lets run return.
    EXPECT_THROW(run(with_timeout(clock, 1h, failing())), std::runtime_error);

    // The real clock, with a tiny limit.
    WakeSignal never;
    EXPECT_FALSE(run(with_timeout(real_clock(), 1ms, never.wait())));
}

}  // namespace
}  // namespace lodra::rt
