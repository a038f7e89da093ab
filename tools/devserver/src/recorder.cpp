/*
 * Keeps recorded requests in arrival order under one mutex, so session threads can append while
 * tests read copies; each record wakes threads blocked in wait_for.
 */
#include "lodra/devserver/recorder.hpp"

namespace lodra::devserver {

void Recorder::record(Request r) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    }
    // Waiters are notified after the lock is released, so a woken waiter can take the mutex at
    // once.
    changed_.notify_all();
}

std::vector<Request> Recorder::all() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> Recorder::matching(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t Recorder::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Returns true as soon as at least n requests are held, at once if they already are, and false if
// the timeout passes first; clear wakes no waiters.
bool Recorder::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace lodra::devserver
