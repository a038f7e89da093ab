#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace lodra::rt {

namespace asio = boost::asio;

namespace detail {
struct SemaphoreState;
}

class Semaphore;

// One permit of a Semaphore; returns it when dropped. Move-only.
class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    ~SemaphorePermit();
    // Returns the permit now.
    void release();

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::SemaphoreState> s_;
};

// A counting semaphore served strictly in order of arrival: a waiter holds its place, and
// try_acquire() does not overtake anyone waiting. Thread-safe; cheap to copy (copies share permits).
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // Waits for a permit. Cancellable: a cancelled waiter leaves the queue and a permit already
    // handed to it goes back to the semaphore.
    asio::awaitable<SemaphorePermit> acquire() const;
    std::optional<SemaphorePermit> try_acquire() const;
    // Adds permits (e.g. to raise a limit), serving waiters first.
    void add_permits(std::size_t n) const;

    std::size_t available() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace lodra::rt
