/*
 * Provides an async counting semaphore whose count and FIFO wait queue live in shared state.
 * acquire takes a permit at once only when none are queued ahead; otherwise it parks. give hands
 * released permits straight to queued waiters under the lock, so a woken waiter already owns its
 * permit when it resumes. SemaphorePermit returns one permit through give when released, destroyed
 * or overwritten. If a wake-up that carries a permit is never delivered, the lost-wakeup callback
 * returns that permit.
 */
#include "lodra/core/rt/semaphore.hpp"

#include "lodra/core/rt/detail/park.hpp"

#include <vector>

namespace lodra::rt {

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::size_t permits = 0;  // guarded by mutex
    WaitQueue waiters;        // guarded by mutex; each one popped here owns one permit

    // Example: permits 0, three waiters, give(2): two waiters are popped and each takes one
    // permit, permits end at 0, and one waiter stays queued.
    void give(std::size_t n) {
        std::vector<WaiterPtr> served;
        {
            std::lock_guard lk(mutex);
            permits += n;
            while (permits > 0 && !waiters.empty()) {
                --permits;
                served.push_back(waiters.pop());
            }
        }
        resume_all(std::move(served));
    }
};

}  // namespace detail

// The permit already held is returned before another is taken over.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    // Moving s_ out makes release idempotent; an empty or moved-from permit gives nothing.
    if (auto s = std::move(s_)) s->give(1);
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) { s_->permits = permits; }

asio::awaitable<SemaphorePermit> Semaphore::acquire() const {
    auto s = s_;
    // Woken from the queue: give() already took our permit. If that wake-up never reaches us, the
    // permit goes back.
    std::weak_ptr<detail::SemaphoreState> weak = s;
    auto op = detail::park(
        s, s->mutex, s->waiters,
        [&] {
            // Fails while anyone is queued so a newcomer cannot overtake waiters.
            if (s->permits == 0 || !s->waiters.empty()) return false;
            --s->permits;
            return true;
        },
        0,
        [weak] {
            // Runs from the waiter's destructor when its success wake-up was never delivered; held
            // weakly so it does not keep the state alive.
            if (auto st = weak.lock()) st->give(1);
        });
    co_await std::move(op);
    // The permit was already deducted, either by the predicate or by give, so the permit only
    // needs to give it back later.
    co_return SemaphorePermit(s);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
    std::lock_guard lk(s_->mutex);
    // Same rule as acquire's predicate: queued waiters go first.
    if (s_->permits == 0 || !s_->waiters.empty()) return std::nullopt;
    --s_->permits;
    return SemaphorePermit(s_);
}

void Semaphore::add_permits(std::size_t n) const { s_->give(n); }

std::size_t Semaphore::available() const {
    std::lock_guard lk(s_->mutex);
    return s_->permits;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lk(s_->mutex);
    return s_->waiters.size();
}

}  // namespace lodra::rt
