/*
 * Provides a wake-up signal: notify resumes one parked waiter, or else stores one pending wake-up
 * for the next wait or try_take. Any number of notifies with no waiter still store only one.
 */
#include "lodra/core/rt/wake.hpp"

#include "lodra/core/rt/detail/park.hpp"

namespace lodra::rt {

namespace detail {
struct WakeState {
    std::mutex mutex;
    bool stored = false;  // guarded by mutex
    WaitQueue waiters;    // guarded by mutex
};
}  // namespace detail

WakeSignal::WakeSignal() : state_(std::make_shared<detail::WakeState>()) {}

void WakeSignal::notify() const {
    detail::WaiterPtr w;
    {
        std::lock_guard lk(state_->mutex);
        w = state_->waiters.pop();
        // Stored only when no one is waiting, so a wake-up is either delivered or kept, never
        // both.
        if (!w) state_->stored = true;
    }
    detail::resume(std::move(w));
}

bool WakeSignal::try_take() const {
    std::lock_guard lk(state_->mutex);
    return std::exchange(state_->stored, false);
}

asio::awaitable<void> WakeSignal::wait() const {
    auto s = state_;
    auto op = detail::park(s, s->mutex, s->waiters, [&] { return std::exchange(s->stored, false); });
    co_await std::move(op);
}

}  // namespace lodra::rt
