// Chunk transfer throughput over loopback: 1 GiB as 4 MiB chunks, 4 uploads or 8 downloads in
// flight through the API client, beside the curl tool moving the same chunks with the same
// parallelism against the same development server.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstring>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "lodra/core/remote/client.hpp"
#include "lodra/devserver/chunks.hpp"
#include "lodra/devserver/server.hpp"

// Passed to posix_spawn so the curl child inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace lodra;

// Each chunk is 4,194,304 bytes, and 256 of them make 1,073,741,824 bytes, the byte count every
// iteration is checked and reported against.
constexpr std::uint64_t kChunk = 4u << 20;
constexpr std::size_t kChunks = 256;  // 1 GiB
constexpr std::uint64_t kTotal = kChunk * kChunks;

// The server, the file, its chunk files for curl and a signed-in token; made once.
struct Setup {
    devserver::Server server;
    // Built from server.model(), so it must stay declared after server: members are initialised in
    // declaration order.
    devserver::ChunkStore chunks{server.model()};
    std::filesystem::path dir;
    std::string file;
    std::vector<ChunkHash> hashes;
    std::string token;
    std::string grant;

    Setup() {
        chunks.install(server.router());
        server.start();
        // A new user's token, sent by the API client and written into curl's Authorization header.
        token = server.model().issue_token(server.model().add_user("bench@example.org").id);
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp rewrites the XXXXXX in place, so tmpl must be a
        // writable buffer and holds the real path afterwards.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lodra-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        file = (dir / "data").string();
        std::ofstream all(file, std::ios::binary);
        std::string piece(kChunk, '\0');
        // The xorshift state carries on from chunk to chunk, so each chunk gets different bytes
        // and a different hash, and every run makes the same data.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kChunks; ++i) {
            // The 4 MiB piece is a multiple of 8, so the last 8-byte copy ends exactly at the
            // piece's end.
            for (std::size_t j = 0; j < piece.size(); j += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(piece.data() + j, &x, 8);
            }
            // Each chunk is written twice: appended to the single data file, which the API upload
            // reads at offset i*kChunk, and to its own file c{i}, which curl's upload-file sends.
            all.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            std::ofstream(dir / fmt::format("c{}", i), std::ios::binary) << piece;
            hashes.push_back(ChunkHash::of(piece));
        }
        // One grant covers all 256 hashes for 24 hours. Downloads send it, the API through
        // get_chunk and curl as the X-Chunk-Grant header.
        grant = chunks.issue_grant(hashes, std::chrono::hours(24));
    }
    ~Setup() {
        server.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Downloads need the chunks on the server whether or not an upload ran first.
    void store_all() {
        for (std::size_t i = 0; i < kChunks; ++i) {
            // Chunks the server already holds are skipped, so calling this after an upload
            // benchmark adds almost nothing.
            if (chunks.has(hashes[i])) continue;
            std::ifstream in(dir / fmt::format("c{}", i), std::ios::binary);
            // Reads the whole chunk file into one string before storing it.
            chunks.put(std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }

    std::string url(std::size_t i) const {
        return fmt::format("{}/api/v1/chunks/{}", server.base_url(), hashes[i]);
    }
};

Setup& setup() {
    // Never destroyed (the server may outlive static teardown), but its 2 GiB of files must go.
    static Setup* s = [] {
        auto* made = new Setup();
        // The handler calls setup() again, which by then only returns the object already built.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(setup().dir, ec);
        });
        return made;
    }();
    return *s;
}

// Runs `workers` coroutines, each taking the next chunk index.
template <class Work>
bool run_parallel(std::size_t workers, Work work) {
    // A fresh io_context per call. All coroutines run on this thread inside ioc.run(), which
    // returns once every worker has found no index left.
    asio::io_context ioc;
    auto url = remote::ServerUrl::parse(setup().server.base_url());
    auto api = remote::ApiClient::create(ioc.get_executor(), *url, remote::Token::make(setup().token),
                                         remote::ClientConfig{});
    if (!api) return false;
    // Shared by all workers: next++ hands each index out once, and any failed chunk clears ok
    // without stopping the others.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    for (std::size_t w = 0; w < workers; ++w) {
        // Each coroutine keeps its own copy of the client handle. The captured next, ok and work
        // stay valid because ioc.run() returns before this frame ends.
        asio::co_spawn(ioc, [&, client = *api]() -> asio::awaitable<void> {
            for (std::size_t i; (i = next++) < kChunks;) {
                bool done = co_await work(*client, i);
                if (!done) ok = false;
            }
        }, asio::detached);
    }
    ioc.run();
    (*api)->shutdown();
    return ok;
}

// Writes the config to curl.cfg, overwriting the previous one. -f turns HTTP error statuses into a
// non-zero exit. Returns curl's exit code, or -1 if spawning failed or curl did not exit normally.
int run_curl(const std::string& config) {
    const std::string path = (setup().dir / "curl.cfg").string();
    std::ofstream(path) << config;
    std::vector<std::string> args{"/usr/bin/curl", "-sf", "--no-progress-meter", "--parallel", "-K", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void UploadApi(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        // With 4 workers each put_chunk sends one slice of the data file, e.g. i = 3 sends the 4
        // MiB from offset 12,582,912.
        bool ok = run_parallel(4, [&](remote::ApiClient& api, std::size_t i) -> asio::awaitable<bool> {
            Result<void> r = co_await api.put_chunk(s.hashes[i], s.file, i * kChunk, kChunk);
            co_return r.has_value();
        });
        if (!ok) state.SkipWithError("upload failed");
        s.server.recorder().clear();
    }
    // Three fixed iterations report 3 × 1,073,741,824 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void UploadCurl(benchmark::State& state) {
    auto& s = setup();
    // The lines before the first url apply to every transfer. Each chunk then adds its own
    // upload-file/url pair, and response bodies go to /dev/null.
    std::string cfg = fmt::format("parallel-max = 4\nheader = \"Authorization: Bearer {}\"\n"
                                  "header = \"Content-Type: application/octet-stream\"\noutput = /dev/null\n",
                                  s.token);
    for (std::size_t i = 0; i < kChunks; ++i)
        cfg += fmt::format("upload-file = \"{}\"\nurl = \"{}\"\noutput = /dev/null\n", (s.dir / fmt::format("c{}", i)).string(), s.url(i));
    for (auto _ : state) {
        if (run_curl(cfg) != 0) state.SkipWithError("curl failed");
        s.server.recorder().clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void DownloadApi(benchmark::State& state) {
    auto& s = setup();
    s.store_all();
    for (auto _ : state) {
        std::atomic<std::uint64_t> received{0};
        bool ok = run_parallel(8, [&](remote::ApiClient& api, std::size_t i) -> asio::awaitable<bool> {
            // read_some is handed back the previous piece as spent, and an empty piece ends the
            // body. received is summed over all 8 workers.
            Result<remote::http::Response> r = co_await api.get_chunk(s.hashes[i], s.grant, 0);
            if (!r) co_return false;
            std::string spent;
            for (;;) {
                Result<std::string> piece = co_await r->read_some(std::move(spent));
                if (!piece) co_return false;
                if (piece->empty()) break;
                received += piece->size();
                spent = std::move(*piece);
            }
            co_return true;
        });
        // A transfer that ends short still returns true from every worker, so the total must also
        // equal kTotal.
        if (!ok || received != kTotal) state.SkipWithError("download failed");
        s.server.recorder().clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void DownloadCurl(benchmark::State& state) {
    auto& s = setup();
    s.store_all();
    std::string cfg = fmt::format("parallel-max = 8\nheader = \"Authorization: Bearer {}\"\nheader = \"X-Chunk-Grant: {}\"\n",
                                  s.token, s.grant);
    for (std::size_t i = 0; i < kChunks; ++i) cfg += fmt::format("url = \"{}\"\noutput = /dev/null\n", s.url(i));
    for (auto _ : state) {
        if (run_curl(cfg) != 0) state.SkipWithError("curl failed");
        s.server.recorder().clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

}  // namespace

// Three iterations only, since each one moves 1 GiB. Real time is used because the work happens in
// coroutines and, for curl, in another process.
BENCHMARK(UploadApi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(UploadCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DownloadApi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DownloadCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
