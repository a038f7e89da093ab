#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

namespace lodra::testing {

// An io_context on its own thread; `run` blocks the test thread (never the io thread) until an
// awaitable finishes.
class IoThread {
public:
    IoThread() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        ctx_.stop();
        thread_.join();
    }
    boost::asio::io_context& context() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

    template <class T>
    T run(boost::asio::awaitable<T> a) {
        // use_future needs a default-constructible value; Result is not.
        auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            T value = co_await std::move(inner);
            co_return std::optional<T>(std::move(value));
        };
        return *boost::asio::co_spawn(ctx_, wrapped(std::move(a)), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace lodra::testing
