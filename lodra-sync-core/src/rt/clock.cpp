#include "lodra/core/rt/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <limits>

namespace lodra::rt {

namespace {

std::int64_t ticks(SteadyTime t) { return t.time_since_epoch().count(); }

}  // namespace

asio::awaitable<void> Clock::sleep_for(Duration d) {
    auto op = sleep_until(now() + d);
    co_await std::move(op);
}

asio::awaitable<void> RealClock::sleep_until(SteadyTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

// ---- ManualClock ----

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable parked;  // signalled when a sleeper parks; test threads wait on it
    SteadyTime now{};                         // guarded by mutex
    SystemTime system_start;                  // set once
    detail::WaitQueue sleepers;               // guarded by mutex; tag = deadline ticks
};

ManualClock::ManualClock(SystemTime system_start) : state_(std::make_shared<State>()) {
    // Start well away from the epoch so that "now - period" stays meaningful.
    state_->now = SteadyTime(std::chrono::hours(1000));
    state_->system_start = system_start;
}

SteadyTime ManualClock::now() const {
    std::lock_guard lk(state_->mutex);
    return state_->now;
}

SystemTime ManualClock::system_now() const {
    std::lock_guard lk(state_->mutex);
    return state_->system_start +
           std::chrono::duration_cast<SystemTime::duration>(state_->now - SteadyTime(std::chrono::hours(1000)));
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
    auto s = state_;
    auto op = detail::park(
        s, s->mutex, s->sleepers,
        [&] {
            if (s->now >= deadline) return true;
            // Parks right after this returns, still under the mutex.
            s->parked.notify_all();
            return false;
        },
        ticks(deadline));
    co_await std::move(op);
}

void ManualClock::advance(Duration d) { set(now() + d); }

void ManualClock::set(SteadyTime t) {
    std::vector<detail::WaiterPtr> due;
    {
        std::lock_guard lk(state_->mutex);
        if (t > state_->now) state_->now = t;
        due = state_->sleepers.take_due(ticks(state_->now));
    }
    detail::resume_all(std::move(due));
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lk(state_->mutex);
    return state_->sleepers.size();
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
    std::lock_guard lk(state_->mutex);
    if (state_->sleepers.empty()) return std::nullopt;
    return SteadyTime(Duration(state_->sleepers.min_tag()));
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->mutex);
    // A sleeper notifies inside the critical section that queues it, so the count is seen.
    return state_->parked.wait_for(lk, limit, [&] { return state_->sleepers.size() >= n; });
}

// ---- Interval ----

Interval::Interval(Clock& clock, Duration period, std::optional<SteadyTime> first)
    : clock_(&clock), period_(period), next_(first ? *first : clock.now() + period) {}

asio::awaitable<void> Interval::tick() {
    auto op = clock_->sleep_until(next_);
    co_await std::move(op);
    advance_after(clock_->now());
}

bool Interval::poll() {
    auto now = clock_->now();
    if (now < next_) return false;
    advance_after(now);
    return true;
}

void Interval::reset() { next_ = clock_->now() + period_; }

void Interval::advance_after(SteadyTime fired) {
    next_ += period_;
    if (next_ <= fired) next_ = fired + period_;
}

// ---- deadlines ----

namespace detail {

asio::awaitable<bool> race_deadline(Clock& clock, SteadyTime deadline, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one: the first to finish wins even with an exception, which then propagates.
    // Built in named steps: g++ 12 mishandles temporaries inside a co_await expression.
    auto timer = clock.sleep_until(deadline);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(timer), asio::deferred));
    auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, timer_error] = co_await std::move(wait);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return true;
    }
    if (timer_error) std::rethrow_exception(timer_error);
    co_return false;
}

}  // namespace detail

}  // namespace lodra::rt
