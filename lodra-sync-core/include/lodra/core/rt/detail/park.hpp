#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The one suspension mechanism behind the runtime primitives: a coroutine parks in a queue that the
// primitive guards with its own mutex, and whoever removes it from the queue owns its resumption.
// Kept free of Asio's heavy templates so that users of the primitives compile quickly.
namespace lodra::rt::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of parked coroutines. Every member: caller holds the owner's mutex.
class WaitQueue {
public:
    bool empty() const noexcept { return q_.empty(); }
    std::size_t size() const noexcept { return q_.size(); }
    void push(WaiterPtr w) { q_.push_back(std::move(w)); }
    WaiterPtr pop();
    std::vector<WaiterPtr> take_all();
    // Removes the waiters whose tag is at most `limit` (used for deadlines).
    std::vector<WaiterPtr> take_due(std::int64_t limit);
    // True when `w` was still parked here.
    bool remove(const Waiter* w);
    std::int64_t min_tag() const;  // INT64_MAX when empty

private:
    std::deque<WaiterPtr> q_;
};

// Resumes popped waiters on their own executors. Call without holding the owner's mutex.
void resume(WaiterPtr w);
void resume_all(std::vector<WaiterPtr> ws);

// Suspends the calling coroutine. Under `mutex`, `ready()` decides first (true: return at once);
// otherwise the coroutine parks at the back of `queue` (with `tag`) until a waker pops and resumes it.
// Cancellation (terminal, partial or total) removes a parked coroutine and throws operation_aborted.
// `owner` keeps the mutex and queue alive for a late cancellation. `on_lost` runs when a resumption
// was decided but its handler was destroyed before it ran (e.g. a handed-over permit goes back).
boost::asio::awaitable<void> park(std::weak_ptr<void> owner, std::mutex& mutex, WaitQueue& queue,
                                  std::function<bool()> ready, std::int64_t tag = 0,
                                  std::function<void()> on_lost = {});

}  // namespace lodra::rt::detail
