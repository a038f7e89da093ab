#pragma once

#include "lodra/core/rt/wake.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace lodra::rt {

namespace asio = boost::asio;

namespace detail {
struct ShutdownState;
struct ShutdownRaiser;
}  // namespace detail

class Shutdown;

// The raising side of an engine's shutdown signal. Copies share one raiser; when the last copy is
// dropped the signal counts as closed and every waiter completes, as on raise().
class ShutdownHandle {
public:
    void raise() const;

private:
    friend std::pair<ShutdownHandle, Shutdown> make_shutdown();
    explicit ShutdownHandle(std::shared_ptr<detail::ShutdownRaiser> r) : raiser_(std::move(r)) {}
    std::shared_ptr<detail::ShutdownRaiser> raiser_;
};

// The receiving side: a watched boolean that every task of one engine holds a copy of. Cheap to
// copy; thread-safe.
class Shutdown {
public:
    bool is_raised() const;
    // True when raised or when every ShutdownHandle is gone.
    bool is_done() const;
    // Completes at once when raised, otherwise on the next raise or when the raising side is
    // dropped. Never fails; only a cancellation by its caller ends it early (operation_aborted).
    asio::awaitable<void> wait() const;
    // Rings `bell` when the wait above would complete (at once if it already would), for selection
    // loops that watch several sources through one doorbell.
    void attach(WakeSignal bell) const;

private:
    friend std::pair<ShutdownHandle, Shutdown> make_shutdown();
    explicit Shutdown(std::shared_ptr<detail::ShutdownState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ShutdownState> state_;
};

std::pair<ShutdownHandle, Shutdown> make_shutdown();

}  // namespace lodra::rt
