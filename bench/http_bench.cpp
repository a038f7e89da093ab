// The API client against the development server on loopback, side by side with the curl
// command-line tool doing the same transfers: 1,000 small JSON GETs, a 256 MiB PUT streamed
// from a file and a 256 MiB GET streamed to nowhere.
#include "lodra/core/remote/client.hpp"
#include "lodra/core/rt/runtime.hpp"
#include "lodra/devserver/server.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawn so curl inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ds = lodra::devserver;
using namespace lodra;
using namespace lodra::remote;

constexpr int kSmallGets = 1000;
// Each large transfer is 268,435,456 bytes.
constexpr std::uint64_t kBig = 256u << 20;

// Built once: routes the small JSON, blob and upload paths, starts the server and runtime, writes
// the 256 MiB upload file, then creates the client on the runtime's executor. Every benchmark
// shares this client.
struct Env {
    Env() {
        server.router().fallback("GET", "/api/v1/small", ds::Response::json(200, R"({"id":1,"name":"a"})"));
        server.router().fallback("GET", "/api/v1/blob", ds::Response::blob(kBig));
        server.router().fallback("PUT", "/api/v1/upload", ds::Response::empty(204));
        server.router().keep_limit("PUT", "/api/v1/upload", 0);
        server.start();
        // The runtime must be running before run() can post coroutines to it.
        runtime.start();

        file = dir.file("big");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(1 << 20, 'x');
        // 256 blocks of 1 MiB of 'x'; a short write aborts the process.
        for (std::uint64_t i = 0; i < kBig / block.size(); ++i)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        ::close(fd);

        auto url = ServerUrl::parse(server.base_url());
        auto c = ApiClient::create(runtime.executor(), *url, Token::make("bench"), ClientConfig::defaults());
        if (!c) std::abort();
        client = *c;
    }
    ~Env() { client.reset(); }

    // Spawns the coroutine on the runtime and blocks the benchmark thread on the future until it
    // finishes. An exception thrown inside comes out of get().
    template <class T>
    T run(asio::awaitable<T> a) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            T v = co_await std::move(inner);
            co_return std::optional<T>(std::move(v));
        };
        return *asio::co_spawn(runtime.executor(), wrapped(std::move(a)), asio::use_future).get();
    }

    ds::Server server;
    rt::Runtime runtime;
    test::TempDir dir;
    std::string file;
    std::shared_ptr<ApiClient> client;
};

Env& env() {
    // Constructed by whichever benchmark calls env() first, then destroyed at program exit.
    static Env e;
    return e;
}

// Runs curl quietly and returns its wall time.
double run_curl(const std::vector<std::string>& args) {
    // --noproxy * keeps proxy environment variables from rerouting loopback traffic. -s -S
    // silences progress but still prints errors.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "--noproxy", "*"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to /dev/null, so response bodies are not printed.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before spawning, so curl's process start-up counts toward its time.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    // Any curl failure aborts the whole run rather than skipping one benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SmallJsonGets_Ours(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state) {
        auto ok = e.run([](std::shared_ptr<ApiClient> c) -> asio::awaitable<bool> {
            for (int i = 0; i < kSmallGets; ++i) {
                auto r = co_await c->json<json::Value>(http::Method::Get, "/small");
                if (!r) co_return false;
            }
            co_return true;
        }(e.client));
        if (!ok) state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations() * kSmallGets);
}

void BM_SmallJsonGets_Curl(benchmark::State& state) {
    auto& e = env();
    // One process, one connection, 1,000 requests (curl's URL globbing).
    std::string url = e.server.base_url() + "/api/v1/small?n=[1-" + std::to_string(kSmallGets) + "]";
    // curl works in another process, so each iteration reports its own wall time and the benchmark
    // is registered with UseManualTime.
    for (auto _ : state) state.SetIterationTime(run_curl({url}));
    state.SetItemsProcessed(state.iterations() * kSmallGets);
}

void BM_StreamedPut256_Ours(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state) {
        ApiCall call;
        call.method = http::Method::Put;
        call.path = "/upload";
        // Streams the whole file, bytes 0 up to 268,435,456, as the request body.
        call.file = http::FileRange{e.file, 0, kBig};
        call.headers.push_back({"Content-Type", "application/octet-stream"});
        auto ok = e.run([](std::shared_ptr<ApiClient> c, ApiCall call) -> asio::awaitable<bool> {
            auto r = co_await c->send(std::move(call), c->chunk_gate());
            // Succeeds only on 204, the status the upload route returns.
            co_return r && r->status() == 204;
        }(e.client, call));
        if (!ok) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_StreamedPut256_Curl(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state)
        state.SetIterationTime(run_curl({"-T", e.file, "-H", "Content-Type: application/octet-stream", "-H",
                                         "Expect:", e.server.base_url() + "/api/v1/upload"}));
    state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_StreamedGet256_Ours(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state) {
        auto got = e.run([](std::shared_ptr<ApiClient> c) -> asio::awaitable<std::uint64_t> {
            ApiCall call;
            call.path = "/blob";
            auto r = co_await c->send(std::move(call), c->chunk_gate());
            if (!r) co_return 0;
            std::uint64_t n = 0;
            for (;;) {
                // Stops on an error or on the empty piece that ends the body. An error leaves n
                // short of kBig, which is reported as a failed download.
                auto piece = co_await r->read_some();
                if (!piece || piece->empty()) break;
                n += piece->size();
            }
            co_return n;
        }(e.client));
        if (got != kBig) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_StreamedGet256_Curl(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state) state.SetIterationTime(run_curl({"-o", "/dev/null", e.server.base_url() + "/api/v1/blob"}));
    state.SetBytesProcessed(state.iterations() * kBig);
}

}  // namespace

// Our cases use real time because the work runs on the runtime's threads, while the curl cases
// report manual times. MinTime is in seconds.
BENCHMARK(BM_SmallJsonGets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SmallJsonGets_Curl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_StreamedPut256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StreamedPut256_Curl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_StreamedGet256_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StreamedGet256_Curl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
