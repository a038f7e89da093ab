#include "lodra/core/rt/channel.hpp"
#include "lodra/core/rt/runtime.hpp"
#include "lodra/core/rt/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace lodra::rt;

// Uncontended cost of one message through a channel's lock.
void BM_ChannelTrySendTryReceive(benchmark::State& state) {
    auto [tx, rx] = channel<int>(64);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_receive());
    }
}
BENCHMARK(BM_ChannelTrySendTryReceive);

// A producer thread against a coroutine receiver on the runtime: messages per second including the
// park and resume of the receiver when it runs dry.
void BM_ChannelToCoroutine(benchmark::State& state) {
    Runtime rt;
    rt.start();
    const auto batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = channel<int>(64);
        auto done = boost::asio::co_spawn(
            rt.task_executor(),
            [](Receiver<int> in) -> boost::asio::awaitable<int> {
                int n = 0;
                while (auto m = co_await in.receive()) n += *m > 0;
                co_return n;
            }(std::move(rx)),
            boost::asio::use_future);
        for (int i = 1; i <= batch;)
            if (tx.try_send(i) == TrySend::Sent) ++i;
        { auto gone = std::move(tx); }
        benchmark::DoNotOptimize(done.get());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelToCoroutine)->Arg(10000)->UseRealTime();

// Raise-to-resume of a parked shutdown waiter.
void BM_ShutdownWake(benchmark::State& state) {
    Runtime rt;
    rt.start();
    for (auto _ : state) {
        auto [handle, shutdown] = make_shutdown();
        auto done = boost::asio::co_spawn(rt.task_executor(), shutdown.wait(), boost::asio::use_future);
        handle.raise();
        done.get();
    }
}
BENCHMARK(BM_ShutdownWake)->UseRealTime();

}  // namespace
