// Loopback capacity of the development server: it must never be what limits a client
// benchmark. The curl cases run the command-line tool against the same routes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lodra/devserver/server.hpp"
#include "lodra/devserver/synthetic.hpp"
#include "temp_dir.hpp"

// Passed to posix_spawn so the curl child inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using lodra::devserver::Response;
using lodra::devserver::Server;

// Each large transfer is 268,435,456 bytes.
constexpr std::uint64_t kLarge = 256ull << 20;

// Built once on first use and never deleted. /blob serves 256 MiB, /sink answers PUTs with 204,
// and /api/v1/me returns a small JSON body.
Server& server() {
    static Server* s = [] {
        auto* srv = new Server();
        srv->router().fallback("GET", "/blob", Response::blob(kLarge));
        srv->router().fallback("PUT", "/sink", Response::empty(204));
        srv->router().keep_limit("PUT", "/sink", 0);
        srv->router().fallback("GET", "/api/v1/me", Response::json(200, R"({"id":"u1","email":"a@b"})"));
        srv->start();
        return srv;
    }();
    return *s;
}

// One TCP connection per benchmark, reused by every request. no_delay stops small requests from
// waiting in the kernel.
struct Conn {
    asio::io_context ioc;
    tcp::socket sock{ioc};
    boost::beast::flat_buffer buf;
    Conn() {
        sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server().port()));
        sock.set_option(tcp::no_delay(true));
    }
};

void StreamedGet(benchmark::State& state) {
    Conn c;
    std::vector<char> sink(1 << 20);
    for (auto _ : state) {
        asio::write(c.sock, asio::buffer(std::string_view("GET /blob HTTP/1.1\r\nHost: x\r\n\r\n")));
        http::response_parser<http::buffer_body> p;
        // Removes Beast's default body limit. Only the header goes through the parser; the body is
        // read straight from the socket.
        p.body_limit(boost::none);
        http::read_header(c.sock, c.buf, p);
        // read_header may already have buffered some body bytes: if 1,000 arrived with the header,
        // left is 268,434,456. Those bytes are then dropped so the next response starts from an
        // empty buffer.
        std::uint64_t left = *p.content_length() - c.buf.size();
        c.buf.consume(c.buf.size());
        while (left > 0) left -= c.sock.read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(left, sink.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void StreamedPut(benchmark::State& state) {
    Conn c;
    std::vector<char> part(1 << 20);
    // One 1 MiB buffer filled from offset 0 is sent 256 times, which exactly makes up the declared
    // Content-Length.
    lodra::devserver::synthetic_fill(0, part.data(), part.size());
    const std::string head = fmt::format("PUT /sink HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kLarge);
    for (auto _ : state) {
        asio::write(c.sock, asio::buffer(head));
        for (std::uint64_t sent = 0; sent < kLarge; sent += part.size()) asio::write(c.sock, asio::buffer(part));
        http::response<http::empty_body> res;
        http::read(c.sock, c.buf, res);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void SmallJsonGets(benchmark::State& state) {
    Conn c;
    for (auto _ : state) {
        // 1,000 sequential round trips on the one connection, so items processed are iterations ×
        // 1,000.
        for (int i = 0; i < 1000; ++i) {
            asio::write(c.sock, asio::buffer(std::string_view("GET /api/v1/me HTTP/1.1\r\nHost: x\r\n\r\n")));
            http::response<http::string_body> res;
            http::read(c.sock, c.buf, res);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

// Returns the child's exit code, or -1 if spawning failed or it did not exit normally.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CurlGet(benchmark::State& state) {
    const std::string url = server().base_url() + "/blob";
    for (auto _ : state) {
        // A new curl process and connection each iteration, so process start-up is inside the
        // measured time.
        if (run({"/usr/bin/curl", "-sf", "-o", "/dev/null", url}) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void CurlPut(benchmark::State& state) {
    lodra::test::TempDir dir;
    const std::string file = dir.file("upload");
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> part(1 << 20);
        // The upload file is written before timing, 256 parts of 1 MiB each filled by
        // synthetic_fill for its offset.
        for (std::uint64_t off = 0; off < kLarge; off += part.size()) {
            lodra::devserver::synthetic_fill(off, part.data(), part.size());
            out.write(part.data(), static_cast<std::streamsize>(part.size()));
        }
    }
    const std::string url = server().base_url() + "/sink";
    for (auto _ : state) {
        // -T sends the file as a PUT body.
        if (run({"/usr/bin/curl", "-sf", "-o", "/dev/null", "-T", file, url}) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

}  // namespace

BENCHMARK(StreamedGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamedPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SmallJsonGets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlPut)->Unit(benchmark::kMillisecond)->UseRealTime();
