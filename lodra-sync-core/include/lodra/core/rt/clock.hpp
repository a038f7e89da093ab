#pragma once

#include "lodra/core/rt/detail/park.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace lodra::rt {

namespace asio = boost::asio;

using Duration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// Where every timer of the core takes its time from, so tests can drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual SystemTime system_now() const = 0;
    // Completes once now() >= deadline. Cancellable (throws operation_aborted).
    virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
    asio::awaitable<void> sleep_for(Duration d);
};

// The operating system's clocks; timers are Asio steady timers on the caller's executor.
class RealClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep_until(SteadyTime deadline) override;
};

// The process-wide real clock.
Clock& real_clock();

// A clock for tests: time moves only through advance()/set(), which resume the sleepers that are
// due. Thread-safe; sleepers resume on their own executors.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::hours(24 * 365 * 56)));

    SteadyTime now() const override;
    SystemTime system_now() const override;
    asio::awaitable<void> sleep_until(SteadyTime deadline) override;

    void advance(Duration d);
    // Moves steady time forward to `t` (never back).
    void set(SteadyTime t);

    std::size_t sleepers() const;
    // The earliest deadline of a sleeper, if any.
    std::optional<SteadyTime> next_deadline() const;
    // Test threads only: blocks (on real time, at most `limit`) until at least `n` coroutines sleep
    // on this clock, so a test can advance time knowing who waits. False on the limit.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Ticks every `period` on `clock`. Ticks that were missed (the consumer was busy) are skipped, not
// bunched: the next tick is one period after the late one. Owned by one task.
class Interval {
public:
    // The first tick is due at `first` (default: one period from now).
    Interval(Clock& clock, Duration period, std::optional<SteadyTime> first = std::nullopt);

    // Waits for the next tick. Cancellable; a cancelled wait leaves the tick due.
    asio::awaitable<void> tick();
    // Consumes the tick when it is due, without waiting (for selection loops).
    bool poll();
    SteadyTime deadline() const { return next_; }
    void reset();  // next tick one period from now

private:
    void advance_after(SteadyTime fired);

    Clock* clock_;
    Duration period_;
    SteadyTime next_;
};

namespace detail {
// True when `op` completed first, false when the deadline passed first (op is then cancelled).
asio::awaitable<bool> race_deadline(Clock& clock, SteadyTime deadline, asio::awaitable<void> op);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
    T value = co_await std::move(op);
    out.emplace(std::move(value));
}
}  // namespace detail

// Runs `op` until `deadline` on `clock`: its result, or none when the time ran out first (then `op`
// was cancelled and has ended; what it gave in answer to the cancellation is dropped). `op` must
// honour cancellation. An exception of `op` propagates.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(Clock& clock, SteadyTime deadline, asio::awaitable<T> op) {
    std::optional<T> out;
    auto race = detail::race_deadline(clock, deadline, detail::store_into(std::move(op), out));
    // An operation that answers its cancellation with a value (an error result) still lost.
    const bool in_time = co_await std::move(race);
    if (!in_time) out.reset();
    co_return out;
}

// The same for an operation without a result: true when it completed in time.
inline asio::awaitable<bool> with_deadline(Clock& clock, SteadyTime deadline, asio::awaitable<void> op) {
    return detail::race_deadline(clock, deadline, std::move(op));
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Duration limit, asio::awaitable<T> op) {
    return with_deadline(clock, clock.now() + limit, std::move(op));
}

inline asio::awaitable<bool> with_timeout(Clock& clock, Duration limit, asio::awaitable<void> op) {
    return detail::race_deadline(clock, clock.now() + limit, std::move(op));
}

}  // namespace lodra::rt
