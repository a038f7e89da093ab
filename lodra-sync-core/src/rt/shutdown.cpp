#include "lodra/core/rt/shutdown.hpp"

#include "lodra/core/rt/detail/park.hpp"

#include <vector>

namespace lodra::rt {

namespace detail {

struct ShutdownState {
    std::mutex mutex;
    bool raised = false;             // guarded by mutex
    bool closed = false;             // guarded by mutex: every handle dropped
    WaitQueue waiters;               // guarded by mutex
    std::vector<WakeSignal> bells;   // guarded by mutex

    bool done() const { return raised || closed; }

    // Sets the flag and wakes everyone outside the lock.
    void finish(bool ShutdownState::*flag) {
        std::vector<WaiterPtr> ws;
        std::vector<WakeSignal> bs;
        {
            std::lock_guard lk(mutex);
            this->*flag = true;
            ws = waiters.take_all();
            bs = bells;
        }
        resume_all(std::move(ws));
        for (auto& b : bs) b.notify();
    }
};

// Shared by every copy of one ShutdownHandle; its end is the drop of the raising side.
struct ShutdownRaiser {
    std::shared_ptr<ShutdownState> state;
    ~ShutdownRaiser() { state->finish(&ShutdownState::closed); }
};

}  // namespace detail

std::pair<ShutdownHandle, Shutdown> make_shutdown() {
    auto s = std::make_shared<detail::ShutdownState>();
    auto r = std::make_shared<detail::ShutdownRaiser>();
    r->state = s;
    return {ShutdownHandle(std::move(r)), Shutdown(std::move(s))};
}

void ShutdownHandle::raise() const {
    if (raiser_) raiser_->state->finish(&detail::ShutdownState::raised);
}

bool Shutdown::is_raised() const {
    std::lock_guard lk(state_->mutex);
    return state_->raised;
}

bool Shutdown::is_done() const {
    std::lock_guard lk(state_->mutex);
    return state_->done();
}

asio::awaitable<void> Shutdown::wait() const {
    auto s = state_;
    auto op = detail::park(s, s->mutex, s->waiters, [&] { return s->done(); });
    co_await std::move(op);
}

void Shutdown::attach(WakeSignal bell) const {
    bool ring;
    {
        std::lock_guard lk(state_->mutex);
        state_->bells.push_back(bell);
        ring = state_->done();
    }
    if (ring) bell.notify();
}

}  // namespace lodra::rt
