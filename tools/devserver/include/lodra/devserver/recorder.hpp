#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lodra/devserver/request.hpp"

namespace lodra::devserver {

// Every request the server received, in arrival order. Thread-safe.
class Recorder {
public:
    void record(Request r);
    std::vector<Request> all() const;
    // Requests with this method and exact path.
    std::vector<Request> matching(std::string_view method, std::string_view path) const;
    std::size_t size() const;
    void clear();
    // Blocks until at least n requests are recorded; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;  // guarded by mutex_
};

}  // namespace lodra::devserver
