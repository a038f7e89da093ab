#pragma once

#include "lodra/core/rt/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <pthread.h>
#include <optional>
#include <string>
#include <type_traits>
#include <thread>

namespace lodra::rt::test {

// The future of a spawned coroutine. co_spawn needs default-constructible results (Result<T> is
// not), so values travel wrapped in an optional.
template <class T>
struct Task {
    using Stored = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;
    std::future<Stored> future;
};

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
    T value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
}

// A started runtime; tests block on its results from the test thread (never a runtime thread).
class RtTest : public ::testing::Test {
protected:
    RtTest() { rt.start(); }

    template <class T>
    Task<T> spawn(asio::awaitable<T> op) {
        if constexpr (std::is_void_v<T>) {
            return {asio::co_spawn(rt.task_executor(), std::move(op), asio::use_future)};
        } else {
            return {asio::co_spawn(rt.task_executor(), wrap(std::move(op)), asio::use_future)};
        }
    }

    // Safety limit on real time so that a hang fails the test instead of the whole run.
    template <class T>
    static T get(Task<T>& t) {
        if (t.future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not complete";
            std::abort();
        }
        if constexpr (std::is_void_v<T>) {
            t.future.get();
        } else {
            return std::move(*t.future.get());
        }
    }

    template <class T>
    static bool pending(Task<T>& t) {
        return t.future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    }

    // A brief real-time look, for checking that something stays parked.
    template <class T>
    static bool get_if_ready(Task<T>& t) {
        return t.future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto t = spawn(std::move(op));
        return get(t);
    }

    Runtime rt;
};

inline std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Polls `pred` on real time for at most a few seconds (for states reached on other threads).
template <class P>
bool eventually(P pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace lodra::rt::test
