/*
 * Tests the runtime's executors and its blocking pool. run_blocking runs a callable on a blocking
 * worker and resumes the waiting coroutine on a runtime thread. It folds a plain value, void, a
 * Result error or a thrown exception into one Result. The pool grows to a thread cap, lets idle
 * threads exit after a timeout, and on stop abandons queued and later jobs while the running one
 * finishes. The lifecycle test stops the runtime from one of its own workers, then joins.
 */
#include "rt_test_util.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lodra::rt {
namespace {

using test::RtTest;

using RuntimeTest = RtTest;

// The thread names show that the callable runs on a blocking thread and the coroutine comes back
// to a runtime thread after the await.
TEST_F(RuntimeTest, WorkersAreNamedAndBlockingWorkResumesOnTheRuntime) {
    auto names = run([this]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen{test::thread_name()};
        auto op = run_blocking(rt, [] { return test::thread_name(); });
        auto r = co_await std::move(op);
        seen.push_back(r.value());
        seen.push_back(test::thread_name());
        co_return seen;
    }());
    EXPECT_EQ(names, (std::vector<std::string>{"orvanta-sync", "orvanta-block", "orvanta-sync"}));
}

TEST_F(RuntimeTest, RunBlockingResults) {
    auto plain = run(run_blocking(rt, [] { return 7; }));
    EXPECT_EQ(plain.value(), 7);

    auto failed = run(run_blocking(rt, []() -> Result<int> { return unexpected(Error::invalid("bad")); }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::invalid("bad"));

    auto nothing = run(run_blocking(rt, [] {}));
    EXPECT_TRUE(nothing);

    // The exception does not propagate out of run_blocking; it arrives as a Cancelled error.
    auto thrown = run(run_blocking(rt, []() -> int { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().is(Error::Kind::Cancelled));
}

// All 40 jobs block on one latch, so the running count climbs to the pool's cap and stops at 16.
// Releasing the latch lets the 24 queued jobs run on the same threads. peak shows that no more
// than 16 ever ran at once.
TEST(BlockingPoolTest, GrowsToItsCapAndRunsEveryJob) {
    Runtime rt;
    rt.start();
    constexpr int jobs = 40;
    std::latch release(1);
    std::atomic<int> running{0}, peak{0}, done{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < jobs; ++i) {
        futures.push_back(asio::co_spawn(
            rt.task_executor(),
            [&]() -> asio::awaitable<void> {
                auto op = run_blocking(rt, [&] {
                    int now = ++running;
                    // Raises peak to now only if now is larger. compare_exchange_weak reloads p
                    // when another thread changed peak, and the loop retries until now is no
                    // longer larger.
                    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
                    }
                    release.wait();
                    --running;
                });
                auto r = co_await std::move(op);
                if (r) ++done;
            },
            asio::use_future));
    }
    ASSERT_TRUE(test::eventually([&] { return running.load() == 16; }));
    EXPECT_EQ(rt.blocking().thread_count(), 16u);
    release.count_down();
    for (auto& f : futures) f.get();
    EXPECT_EQ(done.load(), jobs);
    EXPECT_EQ(peak.load(), 16);
}

// Counts run and abandon calls through shared atomics. started is set before waiting on the
// optional latch, so a test can tell the job is inside run.
struct CountingJob : BlockingPool::Job {
    CountingJob(std::atomic<int>& ran, std::atomic<int>& abandoned, std::latch* hold = nullptr)
        : ran_(ran), abandoned_(abandoned), hold_(hold) {}
    void run() noexcept override {
        started = true;
        if (hold_) hold_->wait();
        ++ran_;
    }
    void abandon() noexcept override { ++abandoned_; }
    std::atomic<int>& ran_;
    std::atomic<int>& abandoned_;
    std::latch* hold_;
    std::atomic<bool> started{false};
};

// With one thread, the first job holds that thread on the latch and the other two stay queued.
// stop abandons those two, the held job still completes after release, and a submission after stop
// is abandoned at once, which makes 3.
TEST(BlockingPoolTest, StopAbandonsQueuedJobsAndLaterSubmissions) {
    std::atomic<int> ran{0}, abandoned{0};
    std::latch hold(1);
    BlockingPool pool(1);
    auto first = std::make_unique<CountingJob>(ran, abandoned, &hold);
    auto& first_started = first->started;
    pool.submit(std::move(first));
    pool.submit(std::make_unique<CountingJob>(ran, abandoned));
    pool.submit(std::make_unique<CountingJob>(ran, abandoned));
    ASSERT_TRUE(test::eventually([&] { return first_started.load(); }));
    pool.stop();
    EXPECT_EQ(abandoned.load(), 2);
    hold.count_down();
    pool.join();
    EXPECT_EQ(ran.load(), 1);  // the running job finishes
    pool.submit(std::make_unique<CountingJob>(ran, abandoned));
    EXPECT_EQ(abandoned.load(), 3);
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolTest, IdleThreadsExitAndNewWorkStartsNewOnes) {
    std::atomic<int> ran{0}, abandoned{0};
    // With a 1 ms idle timeout, the thread exits soon after its job and the count drops to 0. The
    // next submission has to start a new thread.
    BlockingPool pool(4, std::chrono::milliseconds(1));
    pool.submit(std::make_unique<CountingJob>(ran, abandoned));
    ASSERT_TRUE(test::eventually([&] { return ran.load() == 1 && pool.thread_count() == 0; }));
    pool.submit(std::make_unique<CountingJob>(ran, abandoned));
    ASSERT_TRUE(test::eventually([&] { return ran.load() == 2; }));
    pool.stop();
    pool.join();
    EXPECT_EQ(abandoned.load(), 0);
}

TEST(RuntimeLifecycleTest, StopFromAWorkerThenJoin) {
    Runtime rt;
    rt.start();
    std::promise<void> stopped;
    // stop is called from a coroutine on the runtime's own executor. The promise holds the test
    // thread until that call has returned, and only then does it join.
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            rt.stop();
            stopped.set_value();
            co_return;
        },
        asio::detached);
    stopped.get_future().get();
    rt.join();
    EXPECT_TRUE(rt.context().stopped());
}

}  // namespace
}  // namespace lodra::rt
