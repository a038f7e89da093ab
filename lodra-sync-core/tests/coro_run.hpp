#pragma once

// Runs one coroutine to completion on a private io_context, for tests of code that needs no
// runtime threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace lodra::test {

// co_spawn wants default-constructible results, which Result<T> is not; the value travels
// through an optional.
template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
            auto v = co_await std::move(aw);
            out.emplace(std::move(v));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ctx.run();
    return std::move(*out);
}

inline void run(boost::asio::awaitable<void> aw) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, std::move(aw), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run();
}

}  // namespace lodra::test
