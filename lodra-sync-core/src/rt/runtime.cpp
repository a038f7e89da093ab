/*
 * Runs work for the runtime in two ways: a fixed number of worker threads drive one io_context,
 * and a BlockingPool starts threads on demand for blocking jobs, letting them exit after idling.
 * run_on_pool gives the pool a PoolJob that carries the awaiting coroutine's completion handler.
 * The pool thread runs the work and posts the handler back to the coroutine's executor with true.
 * If the pool is stopping, it posts false instead. Runtime::stop stops the pool and the
 * io_context, join then joins every thread, and the destructor does both in that order. A finished
 * pool thread cannot join itself, so it leaves its handle in exited for the next submit or join.
 */
#include "lodra/core/rt/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lodra::rt {

namespace {

// Names over 15 bytes make the call fail, and its result is ignored; both names used here fit.
void name_this_thread(const char* name) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

// ---- BlockingPool ----

struct BlockingPool::State {
    // At least 1; the constructor maps 0 to 1.
    std::size_t max_threads;
    // How long a worker waits with an empty queue before it exits.
    std::chrono::milliseconds idle_timeout;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Job>> jobs;          // guarded by mutex
    // Keyed by id so a finishing worker can find and hand over its own handle.
    std::map<std::thread::id, std::thread> live;    // guarded by mutex
    std::vector<std::thread> exited;                // guarded by mutex; joined by the next caller
    // Workers waiting on cv right now; submit compares this with the queue length to decide
    // whether to start a thread.
    std::size_t idle = 0;                           // guarded by mutex
    bool stopping = false;                          // guarded by mutex

    // Entered with the mutex already held; it returns still holding it.
    void worker(std::unique_lock<std::mutex> lk);
};

// Waits only while the queue is empty and the pool is running. Once stopping is set it exits even
// if jobs remain, since stop already took them.
void BlockingPool::State::worker(std::unique_lock<std::mutex> lk) {
    for (;;) {
        if (jobs.empty() && !stopping) {
            ++idle;
            bool woke = cv.wait_for(lk, idle_timeout, [&] { return !jobs.empty() || stopping; });
            --idle;
            // wait_for with a predicate returns false only when the timeout passes with the
            // predicate still false, meaning no job arrived.
            if (!woke) break;  // idle too long
        }
        if (stopping) break;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        // Jobs run without the lock so submit and other workers are not blocked; the job is also
        // destroyed before the lock is taken again.
        job->run();
        job.reset();
        lk.lock();
    }
    // Hand our own handle to whoever joins next; a thread cannot join itself.
    auto it = live.find(std::this_thread::get_id());
    // submit emplaces the handle while holding the mutex the new worker needs first, so the handle
    // is already in live here.
    if (it != live.end()) {
        exited.push_back(std::move(it->second));
        live.erase(it);
    }
    // Wakes join, which waits for exited to fill or live to empty.
    cv.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->idle_timeout = idle_timeout;
}

// Queued jobs are abandoned, and the destructor returns only after every pool thread is joined.
BlockingPool::~BlockingPool() {
    stop();
    join();
}

// Once stopping, the job is abandoned right away, outside the lock, and nothing is queued.
void BlockingPool::submit(std::unique_ptr<Job> job) {
    std::vector<std::thread> reap;
    {
        std::unique_lock lk(state_->mutex);
        if (state_->stopping) {
            lk.unlock();
            job->abandon();
            return;
        }
        reap.swap(state_->exited);
        state_->jobs.push_back(std::move(job));
        // An idle worker is woken when there are at least as many idle workers as queued jobs, or
        // when the cap is reached. Otherwise a thread is started. Example: idle 1, jobs 2, live 3,
        // cap 4 gives a new thread; idle 2, jobs 2 gives notify_one.
        if (state_->idle >= state_->jobs.size() || state_->live.size() >= state_->max_threads) {
            state_->cv.notify_one();
        } else {
            // The thread owns a share of State, so State outlives the pool object for as long as
            // the thread runs.
            std::thread t([s = state_] {
                name_this_thread("orvanta-block");
                s->worker(std::unique_lock(s->mutex));
            });
            auto id = t.get_id();
            state_->live.emplace(id, std::move(t));
        }
    }
    // Handles taken from exited are joined after the lock is released.
    for (auto& t : reap) t.join();
}

// Running jobs finish; queued jobs are dropped and abandoned outside the lock, so each handler
// gets false.
void BlockingPool::stop() {
    std::deque<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard lk(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->jobs);
        state_->cv.notify_all();
    }
    for (auto& j : dropped) j->abandon();
}

// Returns only when no thread is live. Without stop, this means waiting until busy workers idle
// out after idle_timeout.
void BlockingPool::join() {
    for (;;) {
        std::vector<std::thread> reap;
        std::thread one;
        {
            std::unique_lock lk(state_->mutex);
            reap.swap(state_->exited);
            if (reap.empty()) {
                if (state_->live.empty()) return;
                // Wait until a live thread exits (only after stop(), or when it idles out).
                state_->cv.wait(lk, [&] { return !state_->exited.empty() || state_->live.empty(); });
                continue;
            }
        }
        for (auto& t : reap) t.join();
    }
}

// Counts live threads only; finished but unjoined ones are not included.
std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(state_->mutex);
    return state_->live.size();
}

// ---- Runtime ----

struct Runtime::Threads {
    std::mutex mutex;
    std::vector<std::thread> workers;  // guarded by mutex
    // Keeps run from returning when the context has no work; stop releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;  // guarded by mutex
};

Runtime::Runtime()
    : ctx_(std::make_unique<asio::io_context>(static_cast<int>(worker_threads))),
      pool_(std::make_unique<BlockingPool>()),
      threads_(std::make_unique<Threads>()) {}

Runtime::~Runtime() {
    stop();
    join();
}

// No-op when already started or once the context is stopped, so a runtime cannot be started again
// after stop.
void Runtime::start() {
    std::lock_guard lk(threads_->mutex);
    if (!threads_->workers.empty() || ctx_->stopped()) return;
    threads_->guard.emplace(ctx_->get_executor());
    for (std::size_t i = 0; i < worker_threads; ++i) {
        threads_->workers.emplace_back([ctx = ctx_.get()] {
            name_this_thread("orvanta-sync");
            ctx->run();
        });
    }
}

// The pool is stopped first, which abandons its queued jobs. The guard is then released and the
// context stopped, so run returns even with handlers pending.
void Runtime::stop() {
    pool_->stop();
    {
        std::lock_guard lk(threads_->mutex);
        threads_->guard.reset();
    }
    ctx_->stop();
}

// Handles are taken under the lock and joined outside it; the pool is joined last.
void Runtime::join() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(threads_->mutex);
        workers.swap(threads_->workers);
    }
    for (auto& t : workers) t.join();
    pool_->join();
}

asio::any_io_executor Runtime::executor() const { return ctx_->get_executor(); }

// Each call makes a new strand, so handlers posted through one returned executor never run
// concurrently with each other.
asio::any_io_executor Runtime::task_executor() const { return asio::make_strand(ctx_->get_executor()); }

// ---- run_blocking ----

namespace detail {

namespace {

// Carries the awaiting coroutine's handler through the pool and back to its executor.
class PoolJob final : public BlockingPool::Job {
public:
    using Handler = asio::any_completion_handler<void(bool)>;

    PoolJob(Handler h, asio::any_io_executor ex, std::function<void()> work)
        : handler_(std::move(h)), executor_(std::move(ex)), work_(std::move(work)) {}

    void run() noexcept override {
        // finish runs at most once per job: the pool either runs a job or abandons it, never both.
        work_();  // never throws: run_blocking catches
        finish(true);
    }
    void abandon() noexcept override { finish(false); }

private:
    // Posts the handler to the coroutine's executor with whether the work ran.
    void finish(bool ran) noexcept {
        asio::post(executor_, [h = std::move(handler_), ran]() mutable { std::move(h)(ran); });
    }

    Handler handler_;
    asio::any_io_executor executor_;
    std::function<void()> work_;
};

}  // namespace

// Returns true once work has run on a pool thread, or false when the pool was stopping and never
// ran it.
asio::awaitable<bool> run_on_pool(Runtime& rt, std::function<void()> work) {
    auto fallback = co_await asio::this_coro::executor;
    auto initiate = [&](auto handler) {
        auto ex = asio::get_associated_executor(handler, fallback);
        rt.blocking().submit(std::make_unique<PoolJob>(std::move(handler), std::move(ex), std::move(work)));
    };
    // Resumes on the executor taken from the handler, not on the pool thread.
    bool ran = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
    co_return ran;
}

}  // namespace detail

}  // namespace lodra::rt
