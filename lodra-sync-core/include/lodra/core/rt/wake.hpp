#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace lodra::rt {

namespace asio = boost::asio;

namespace detail {
struct WakeState;
}

// A doorbell: notify() wakes the oldest waiter, or, with nobody waiting, leaves one stored wake-up
// that the next wait() takes at once. Rings coalesce, so a wake carries no message: a selection loop
// rings one bell from every source it watches and then polls each source (try_receive and the like).
// Cheap to copy; copies share one bell. Thread-safe.
class WakeSignal {
public:
    WakeSignal();

    void notify() const;
    // Completes on a stored or later notify(). Cancellable (throws operation_aborted).
    asio::awaitable<void> wait() const;
    // Takes a stored wake-up without waiting; true when there was one.
    bool try_take() const;

private:
    std::shared_ptr<detail::WakeState> state_;
};

}  // namespace lodra::rt
