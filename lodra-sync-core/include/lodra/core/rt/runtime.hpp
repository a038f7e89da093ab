#pragma once

#include "lodra/core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace lodra::rt {

namespace asio = boost::asio;

class BlockingPool;

// One per core object: an io_context run by two worker threads ("orvanta-sync") and a separate pool
// of at most 16 threads for blocking work (SQLite transactions, file work).
//
// Coroutines parked on the rt primitives (shutdown, doorbells, channels, semaphores, manual clocks)
// are held by those primitives, not by the io_context: raise the shutdown and let tasks end before
// stop(). A primitive that still holds a parked coroutine must not outlive the runtime.
class Runtime {
public:
    static constexpr std::size_t worker_threads = 2;
    static constexpr std::size_t max_blocking_threads = 16;

    Runtime();
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads; later calls, also after stop(), do nothing.
    void start();
    // Stops the io_context and the blocking pool; queued blocking work completes as cancelled.
    // Safe from any thread, including a worker.
    void stop();
    // After stop(): waits for the worker and blocking threads. Never from a runtime thread.
    void join();

    // The io_context's executor: handlers on it may run on either worker at the same time.
    asio::any_io_executor executor() const;
    // A new strand on the io_context: spawn each task on its own, so its steps and the cancellation
    // of its parallel waits never run concurrently.
    asio::any_io_executor task_executor() const;
    asio::io_context& context() noexcept { return *ctx_; }
    BlockingPool& blocking() noexcept { return *pool_; }

private:
    struct Threads;
    std::unique_ptr<asio::io_context> ctx_;
    std::unique_ptr<BlockingPool> pool_;
    std::unique_ptr<Threads> threads_;
};

// Threads for blocking work: grown on demand up to `max_threads`; a thread idle for `idle_timeout`
// exits. Jobs run in submission order.
class BlockingPool {
public:
    // A job is told once: run() on a pool thread, or abandon() when the pool stops first.
    struct Job {
        virtual ~Job() = default;
        virtual void run() noexcept = 0;
        virtual void abandon() noexcept = 0;
    };

    explicit BlockingPool(std::size_t max_threads = Runtime::max_blocking_threads,
                          std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~BlockingPool();  // stop() and join()
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Any thread. After stop() the job is abandoned at once.
    void submit(std::unique_ptr<Job> job);
    // Abandons queued jobs; running jobs finish. Any thread.
    void stop();
    // Waits for every pool thread to exit. Never from a pool thread.
    void join();

    std::size_t thread_count() const;  // live threads, for tests and diagnostics

private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {

// Runs `work` on the runtime's blocking pool and resumes the caller on its own executor once it
// finished, or once the pool abandoned it (returns false then). Not cancellable: `work` may refer to
// the caller's frame, so the caller waits until it is done.
asio::awaitable<bool> run_on_pool(Runtime& rt, std::function<void()> work);

template <class R>
struct BlockingResult {
    using type = Result<R>;
};
template <class T>
struct BlockingResult<Expected<T, Error>> {
    using type = Result<T>;
};

template <class F, class R = std::invoke_result_t<F&>>
typename BlockingResult<R>::type invoke_blocking(F& fn) {
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (...) {
        return unexpected(Error::cancelled());
    }
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its executor. `fn` returns T,
// void or Result<T>; the awaitable yields Result<T>. An exception escaping `fn`, or a pool that stopped
// before running it, yields Error::cancelled().
template <class F>
auto run_blocking(Runtime& rt, F fn) -> asio::awaitable<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
    using Out = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
    std::optional<Out> out;
    // A named awaitable: g++ 12 mishandles temporaries inside a co_await expression.
    auto op = detail::run_on_pool(rt, [&] { out.emplace(detail::invoke_blocking(fn)); });
    co_await std::move(op);
    if (!out) co_return unexpected(Error::cancelled());
    co_return std::move(*out);
}

}  // namespace lodra::rt
