#include "lodra/devserver/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "lodra/devserver/synthetic.hpp"

namespace lodra::devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// One mebibyte: the size of each session's body buffer and the most one socket read takes.
constexpr std::size_t kIoBuffer = 1 << 20;

// The byte range a ranged answer covers, or the reason there is none.
struct Span {
    // Offsets into the full body; with neither flag set, [0, length) goes out as a plain answer.
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // exclusive
    // partial means a 206 with Content-Range, unsatisfiable a 416 with no body.
    bool partial = false;
    bool unsatisfiable = false;
};

// Accepts only a whole string of decimal digits that fits in 64 bits; "", "12x", "-1" and an
// overflowing number all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "bytes=N-" or "bytes=N-M" (one range). Anything else serves the whole body, as a
// server may ignore a Range it does not support.
Span range_of(const Request& req, std::uint64_t length) {
    Span all{0, length, false, false};
    auto h = req.header("Range");
    if (!h) return all;
    std::string_view v = *h;
    constexpr std::string_view unit = "bytes=";
    // Only the bytes unit is recognised, and its prefix is matched case-sensitively.
    if (v.substr(0, unit.size()) != unit) return all;
    v.remove_prefix(unit.size());
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return all;
    // A suffix range such as "bytes=-500" has no first number and falls back to the whole body, as
    // does a list like "bytes=0-1,5-9" whose end does not parse.
    auto first = parse_u64(v.substr(0, dash));
    if (!first) return all;
    // Without an end the range runs to the last byte; an end past the body is clamped, so for
    // length 1000 "bytes=900-5000" gives first 900 and end 1000.
    std::uint64_t last = length == 0 ? 0 : length - 1;
    if (dash + 1 < v.size()) {
        auto l = parse_u64(v.substr(dash + 1));
        // An end before the start makes the header ignored; a start at or past the length, such as
        // "bytes=1000-" on 1000 bytes or any parsable range on an empty body, is unsatisfiable.
        if (!l || *l < *first) return all;
        last = std::min(last, *l);
    }
    if (*first >= length) return Span{0, 0, false, true};
    return Span{*first, last + 1, true, false};
}

// Looks case-insensitively for token among the comma-separated items of a header value, trimming
// spaces and tabs, so "keep-alive, Upgrade" contains "upgrade"; an absent header contains nothing.
bool has_token(const std::optional<std::string>& value, std::string_view token) {
    if (!value) return false;
    std::string_view v = *value;
    while (!v.empty()) {
        auto comma = v.find(',');
        auto item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// push is built from model, and members initialise in declaration order, so model must stay
// declared before push.
struct Server::Impl {
    ServerOptions options;
    Router router;
    Recorder recorder;
    Model model;
    PushHub push{model};

    // The running part; rebuilt by every start().
    struct Running {
        // ioc is declared first so it is destroyed last, after the acceptor bound to it.
        asio::io_context ioc;
        tcp::acceptor acceptor{ioc};
        std::vector<std::thread> threads;
    };

    std::mutex lifecycle_;                 // serialises start() and stop()
    std::unique_ptr<Running> running_;     // guarded by lifecycle_
    // Atomic so port() can read it without taking lifecycle_.
    std::atomic<std::uint16_t> port_{0};

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
    asio::awaitable<void> session(tcp::socket sock);
    asio::awaitable<bool> respond(tcp::socket& sock, const Request& req, Response resp,
                                  bool keep_alive);
};

asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // operation_aborted comes from cancelling or closing the acceptor and ends the loop.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;  // a connection that failed before it was accepted
        asio::co_spawn(acceptor.get_executor(), session(std::move(sock)),
                       [](std::exception_ptr) {});  // a broken connection ends only itself
    }
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
    boost::system::error_code ignored;
    // Disables Nagle's algorithm so small writes, such as single body parts or the 100 Continue
    // line, go out without waiting to be batched.
    sock.set_option(tcp::no_delay(true), ignored);
    boost::beast::flat_buffer buf;
    // Allocated once and reused for every request on this connection.
    std::vector<char> chunk(kIoBuffer);
    for (;;) {
        // A fresh parser for each request, since a Beast parser handles one message; buf carries
        // over bytes already read past the previous one.
        http::request_parser<http::buffer_body> parser;
        // No body limit because bodies are counted rather than stored; heads are capped at 64 KiB.
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        boost::system::error_code ec;
        co_await http::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        // Only errors in Beast's HTTP category count as malformed input; end_of_stream shares that
        // category but means the peer closed between requests.
        const bool malformed = ec && ec != http::error::end_of_stream &&
                               ec.category() == http::make_error_code(http::error::bad_target).category();
        if (ec && !malformed) co_return;  // the peer closed or the connection broke
        if (malformed) {
            // A malformed head: say so, then close, since the stream cannot be resynchronised.
            static constexpr std::string_view bad =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(sock, asio::buffer(bad), asio::redirect_error(asio::use_awaitable, ec));
            sock.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }

        const auto& head = parser.get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        // The query is split off the target but nothing is decoded, so path keeps any percent
        // escapes as sent.
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // An events upgrade is recorded with no body read, and the bytes already buffered after
        // the head are passed on, after which the connection belongs to the PushHub.
        if (req.path == "/api/v1/events" && has_token(req.header("Upgrade"), "websocket")) {
            recorder.record(req);
            co_await push.serve(std::move(sock), req, boost::beast::buffers_to_string(buf.data()));
            co_return;
        }
        // Reflects this request's HTTP version and Connection header.
        const bool keep_alive = head.keep_alive();
        // Looked up before routing, from the first route with this method whose pattern matches
        // the path.
        const std::uint64_t keep = router.keep_limit_for(req.method, req.path);

        // Sent before any body byte is read, so a client that waits for it before sending its body
        // does not stall.
        if (has_token(req.header("Expect"), "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(sock, asio::buffer(cont), asio::use_awaitable);
        }

        // The body streams through a fixed buffer: counted always, kept only up to the
        // route's limit, so bodies of any size cost no memory.
        Checksum sum;
        // While body_kept holds, pieces are appended until the running total passes keep; then the
        // partial copy is freed and body_kept cleared, so a body is kept whole or not at all. With
        // keep 10 and pieces of 8 and 8, the first is appended and the second, bringing the total
        // to 16, frees it.
        auto take = [&](const char* data, std::size_t n) {
            sum.update(data, n);
            if (!req.body_kept) return;
            if (sum.size() <= keep) {
                req.body.append(data, n);
            } else {
                req.body_kept = false;
                std::string().swap(req.body);
            }
        };
        // A Content-Length without chunked encoding takes the direct path; chunked or unsized
        // bodies go through the parser.
        if (auto announced = parser.content_length(); announced && !parser.chunked()) {
            // Known length: read straight from the socket in large pieces, past the parser.
            std::uint64_t left = *announced;
            // Body bytes that arrived with the head are already in buf and are taken first, but
            // only up to the body length, since the rest may belong to the next pipelined request.
            auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            take(static_cast<const char*>(buf.data().data()), early);
            buf.consume(early);
            left -= early;
            while (left > 0) {
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                std::size_t n = co_await sock.async_read_some(
                    asio::buffer(chunk.data(), want), asio::redirect_error(asio::use_awaitable, ec));
                // A connection that breaks mid-body ends the session with no answer and no record.
                if (ec) co_return;
                take(chunk.data(), n);
                left -= n;
            }
        } else {
            while (!parser.is_done()) {
                // buffer_body makes the parser write body bytes straight into chunk; after each
                // read body.size holds the room left, so chunk.size() minus it is the count that
                // arrived, and need_buffer only means chunk filled and another round is needed.
                auto& body = parser.get().body();
                body.data = chunk.data();
                body.size = chunk.size();
                co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::need_buffer) ec = {};
                if (ec) co_return;
                take(chunk.data(), chunk.size() - parser.get().body().size);
            }
        }
        req.body_size = sum.size();
        req.body_checksum = sum.value();

        Response resp;
        // A handler exception becomes a 500 error answer instead of ending the connection.
        try {
            resp = router.answer(req);
        } catch (const std::exception& e) {
            resp = Response::error(500, "INTERNAL", fmt::format("handler failed: {}", e.what()));
        }
        // Recorded once answered (path parameters known), before any delay or fault is played.
        recorder.record(req);
        // False when the answer closes the connection, either by its headers or because a cut left
        // the body short.
        bool open = co_await respond(sock, req, std::move(resp), keep_alive);
        if (!open) {
            sock.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

// Writes one answer with its faults; returns whether the connection stays open.
asio::awaitable<bool> Server::Impl::respond(tcp::socket& sock, const Request& req, Response resp,
                                            bool keep_alive) {
    // One timer serves both the pause before the head and the pauses between body parts.
    asio::steady_timer timer(sock.get_executor());
    if (resp.delay_before_headers.count() > 0) {
        timer.expires_after(resp.delay_before_headers);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // The full body length, before any range is applied.
    const std::uint64_t length = resp.body_length();
    Span span{0, length, false, false};
    // Ranges apply only to answers that allow them and carry status 200; any other answer is sent
    // whole.
    if (resp.ranges && resp.status == 200) span = range_of(req, length);

    unsigned status = resp.status;
    std::string head;
    if (span.unsatisfiable) {
        status = 416;
        head += fmt::format("Content-Range: bytes */{}\r\n", length);
    } else if (span.partial) {
        status = 206;
        head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", span.first, span.end - 1, length);
    }
    // 1xx, 204 and 304 carry no body and no length header; a HEAD answer still gets the
    // Content-Length a GET would, but no body.
    const bool no_body = status < 200 || status == 204 || status == 304;
    const bool head_only = no_body || req.method == "HEAD";
    // For a 206 this is the span length, 100 for bytes 900-999; for a 416 it is 0.
    const std::uint64_t count = span.unsatisfiable || no_body ? 0 : span.end - span.first;
    for (const auto& [k, v] : resp.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (!no_body) {
        // Chunked answers carry no Content-Length; each part gets its own size line below.
        if (resp.chunked) head += "Transfer-Encoding: chunked\r\n";
        else head += fmt::format("Content-Length: {}\r\n", count);
    }
    // A cut answer always announces Connection: close, since the stream will end early.
    const bool close = resp.close || !keep_alive || resp.cut_after.has_value();
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.insert(0, fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size())));
    co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
    // For HEAD and bodiless answers the head is all that is written.
    if (head_only) co_return !close;

    // cut_after counts from the start of the span, not the whole body, and never exceeds count.
    const std::uint64_t to_send = resp.cut_after ? std::min(*resp.cut_after, count) : count;
    // A part_size of 0 is treated as 1 so the loop always advances.
    const std::size_t part = std::max<std::size_t>(resp.part_size, 1);
    std::uint64_t sent = 0;
    while (sent < to_send) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(part, to_send - sent));
        const std::uint64_t at = span.first + sent;
        asio::const_buffer data;
        if (resp.synthetic) {
            // At most kSyntheticViewMax generated bytes go into one write, so a part can be
            // smaller than part_size; n shrinks before sent advances, keeping offsets exact.
            n = std::min(n, kSyntheticViewMax);
            data = asio::buffer(synthetic_view(at, n), n);
        } else {
            // shared, when set, supplies the bytes instead of body, and at indexes from the span
            // start.
            const std::string& bytes = resp.shared ? *resp.shared : resp.body;
            data = asio::buffer(bytes.data() + at, n);
        }
        if (resp.chunked) {
            // Each part becomes one chunk: its length in hex, so 4096 bytes give "1000", then
            // CRLF, the data and CRLF.
            std::string size_line = fmt::format("{:x}\r\n", n);
            std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line), data, asio::buffer("\r\n", 2)};
            co_await asio::async_write(sock, bufs, asio::use_awaitable);
        } else {
            co_await asio::async_write(sock, data, asio::use_awaitable);
        }
        sent += n;
        // No pause follows the last part.
        if (resp.delay_between_parts.count() > 0 && sent < to_send) {
            timer.expires_after(resp.delay_between_parts);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // A cut ends without the terminating chunk, so even a chunked body is visibly incomplete, and
    // the session then shuts the socket.
    if (resp.cut_after) co_return false;
    if (resp.chunked) {
        co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    }
    co_return !close;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
}

// stop does nothing when not running, so destroying a stopped or never started server only frees
// it.
Server::~Server() { stop(); }

// Throws if already running; port 0 lets the system pick a free port, and the port actually bound
// is returned.
std::uint16_t Server::start(std::uint16_t port) {
    std::lock_guard lock(impl_->lifecycle_);
    if (impl_->running_) {
        throw std::system_error(std::make_error_code(std::errc::operation_in_progress),
                                "devserver already running");
    }
    auto run = std::make_unique<Impl::Running>();
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    run->acceptor.open(ep.protocol());
    // Allows binding again to a port whose earlier connections are still in TIME_WAIT.
    run->acceptor.set_option(tcp::acceptor::reuse_address(true));
    run->acceptor.bind(ep);
    run->acceptor.listen(asio::socket_base::max_listen_connections);
    const std::uint16_t bound = run->acceptor.local_endpoint().port();

    // Spawned before the threads start, so run() has work and does not return at once.
    asio::co_spawn(run->ioc, impl_->accept_loop(run->acceptor), asio::detached);
    // A thread count of 0 still gives one thread.
    const unsigned n = std::max(1u, impl_->options.threads);
    for (unsigned i = 0; i < n; ++i) {
        run->threads.emplace_back([ioc = &run->ioc] {
            // run() returns normally after stop(); an exception escaping a handler leaves run(),
            // which is then entered again.
            for (;;) {
                try {
                    ioc->run();
                    return;
                } catch (...) {
                    // A handler threw past its coroutine; keep serving the others.
                }
            }
        });
    }
    // Published only after binding succeeded, so a failed bind throws and leaves the server
    // stopped and startable again.
    impl_->running_ = std::move(run);
    impl_->port_ = bound;
    return bound;
}

void Server::stop() {
    // The running part is taken out under the lock and torn down outside it; a repeated or
    // concurrent stop finds nothing and returns.
    std::unique_ptr<Impl::Running> run;
    {
        std::lock_guard lock(impl_->lifecycle_);
        run = std::move(impl_->running_);
        impl_->port_ = 0;
    }
    if (!run) return;
    // Makes every run() return without waiting for sessions to finish.
    run->ioc.stop();
    for (auto& t : run->threads) t.join();
    // Destroying the io_context destroys every suspended session with its socket, which
    // closes connections that still had a request in flight.
}

std::uint16_t Server::port() const noexcept { return impl_->port_; }

// port() is 0 when not running, so the URL is only meaningful after start.
std::string Server::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

Router& Server::router() noexcept { return impl_->router; }
Recorder& Server::recorder() noexcept { return impl_->recorder; }
Model& Server::model() noexcept { return impl_->model; }
PushHub& Server::push() noexcept { return impl_->push; }

}  // namespace lodra::devserver
