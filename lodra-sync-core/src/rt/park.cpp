/*
 * Parks coroutines in a WaitQueue owned by the caller until another party takes them out and
 * resumes them, with optional cancellation. park first tests the ready predicate under the
 * caller's mutex. If that fails, it builds a Waiter around the coroutine's completion handler,
 * tests again under the lock and queues the waiter. A waiter is completed only by whoever removes
 * it from its queue under that mutex: a resumer through pop, take_all or take_due, or the
 * cancellation handler through remove. So a wake-up and a cancel can never both complete it.
 * Completion is always posted to the waiter's executor. If a successful wake-up is decided but its
 * posted delivery is destroyed without running, the waiter's destructor calls on_lost so the owner
 * can take back what that wake-up carried.
 */
#include "lodra/core/rt/detail/park.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace lodra::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Always held through shared_ptr; park sets weak_self right after make_shared so that complete can
// keep the waiter alive until delivery.
class Waiter {
public:
    using Handler = asio::any_completion_handler<void(error_code)>;

    // Fires only for a success wake-up whose posted function was destroyed without running. An
    // aborted completion or a delivered one never calls on_lost.
    ~Waiter() {
        if (decided_ok_ && !delivered_ && on_lost_) on_lost_();
    }

    // Set once while parking (under the owner's mutex, before anyone else can see the waiter).
    // An optional because Boost 1.81's any_completion_handler recurses forever in move-assignment.
    std::optional<Handler> handler;
    // Slot of the awaiting handler; complete clears it on the waiter's executor so the cancel
    // callback cannot outlive delivery.
    asio::cancellation_slot slot;
    // The handler's associated executor, or the coroutine's executor when the handler has none;
    // every completion is posted here.
    asio::any_io_executor executor;
    std::function<void()> on_lost_;
    // Sort key for take_due and min_tag; its meaning is up to the caller, such as the deadline
    // ticks a clock passes.
    std::int64_t tag = 0;

    // The caller removed this waiter from its queue, so it alone may complete it.
    void complete(error_code ec) {
        // Only a success wake-up counts as carrying something that on_lost must give back.
        decided_ok_ = !ec;
        auto ex = executor;
        // Posting instead of calling keeps the resumer's thread out of the coroutine; the captured
        // self keeps the waiter alive until the function runs.
        asio::post(ex, [self = shared_from_this_(), ec]() mutable {
            // Runs on the waiter's executor, where its cancellation slot belongs.
            self->slot.clear();
            self->delivered_ = true;
            // The handler is moved out and the optional emptied before invoking, so the waiter no
            // longer owns it while the coroutine resumes.
            Handler h(std::move(*self->handler));
            self->handler.reset();
            std::move(h)(ec);
        });
    }

    std::weak_ptr<Waiter> weak_self;

private:
    // Throws bad_weak_ptr if weak_self has expired, which park's setup rules out while a
    // completion is pending.
    WaiterPtr shared_from_this_() { return WaiterPtr(weak_self); }

    bool decided_ok_ = false;  // written by the one completer before the post
    bool delivered_ = false;   // written on the waiter's executor
};

// FIFO; returns null on an empty queue, and resume treats null as nothing to do.
WaiterPtr WaitQueue::pop() {
    if (q_.empty()) return nullptr;
    auto w = std::move(q_.front());
    q_.pop_front();
    return w;
}

std::vector<WaiterPtr> WaitQueue::take_all() {
    std::vector<WaiterPtr> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
}

// Returns waiters with tag <= limit in ascending tag order, with equal tags in queue order.
// Example: tags [5,2,9,2] and limit 5 give due [2,2,5] and leave [9] queued.
std::vector<WaiterPtr> WaitQueue::take_due(std::int64_t limit) {
    std::vector<WaiterPtr> due;
    std::deque<WaiterPtr> rest;
    for (auto& w : q_) {
        if (w->tag <= limit) due.push_back(std::move(w));
        else rest.push_back(std::move(w));
    }
    q_ = std::move(rest);
    std::stable_sort(due.begin(), due.end(), [](const WaiterPtr& a, const WaiterPtr& b) { return a->tag < b->tag; });
    return due;
}

// Matches by address; false means someone else already took the waiter out.
bool WaitQueue::remove(const Waiter* w) {
    auto it = std::find_if(q_.begin(), q_.end(), [w](const WaiterPtr& p) { return p.get() == w; });
    if (it == q_.end()) return false;
    q_.erase(it);
    return true;
}

// Returns the int64 maximum on an empty queue, so callers check empty first.
std::int64_t WaitQueue::min_tag() const {
    std::int64_t m = std::numeric_limits<std::int64_t>::max();
    for (const auto& w : q_) m = std::min(m, w->tag);
    return m;
}

// Completes with success; null is ignored.
void resume(WaiterPtr w) {
    if (w) w->complete({});
}

void resume_all(std::vector<WaiterPtr> ws) {
    for (auto& w : ws) resume(std::move(w));
}

// owner is held weakly so a pending cancel handler neither keeps the state alive nor touches mutex
// and queue after that state is gone.
asio::awaitable<void> park(std::weak_ptr<void> owner, std::mutex& mutex, WaitQueue& queue,
                           std::function<bool()> ready, std::int64_t tag, std::function<void()> on_lost) {
    {
        std::lock_guard lk(mutex);
        // Fast path: when already ready, the coroutine never suspends.
        if (ready()) co_return;
    }
    auto fallback = co_await asio::this_coro::executor;
    // Captures park's locals by reference; async_initiate runs it at once, while the frame is
    // alive.
    auto initiate = [&](auto handler) {
        auto w = std::make_shared<Waiter>();
        w->weak_self = w;
        w->tag = tag;
        w->executor = asio::get_associated_executor(handler, fallback);
        w->slot = asio::get_associated_cancellation_slot(handler);
        w->on_lost_ = std::move(on_lost);
        w->handler.emplace(std::move(handler));
        // The predicate runs again under the lock because the state may have changed since the
        // first check. Predicates may also consume what they test, so they must run under the
        // lock.
        std::unique_lock lk(mutex);
        if (ready()) {
            lk.unlock();
            // Even when ready here, completion goes through complete, so it is posted rather than
            // run inline.
            w->complete({});
            return;
        }
        if (w->slot.is_connected()) {
            w->slot.assign([owner, &mutex, &queue, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
                // Other cancellation types are ignored and the waiter stays queued.
                if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                              asio::cancellation_type::total)))
                    return;
                // If the owner state or the waiter is gone, the captured mutex and queue
                // references may dangle, so nothing is done.
                auto keep = owner.lock();
                auto self = weak.lock();
                if (!keep || !self) return;
                std::unique_lock lk(mutex);
                // remove decides the race with a resumer: only the side that takes the waiter out
                // completes it.
                if (!queue.remove(self.get())) return;  // already resumed
                lk.unlock();
                self->complete(asio::error::operation_aborted);
            });
        }
        // Still under the lock from the recheck, so no wake-up can slip between the failed test
        // and the push.
        queue.push(std::move(w));
    };
    // An operation_aborted completion is thrown out of the co_await as system_error by
    // use_awaitable.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate, asio::use_awaitable);
}

}  // namespace lodra::rt::detail
