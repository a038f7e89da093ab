/*
 * An asynchronous HTTP client that drives libcurl's multi interface from Boost.Asio. Core owns the
 * multi handle and does all curl work on one strand. curl's socket and timer callbacks make it
 * wait on descriptors and a steady timer, and each wake-up runs curl_multi_socket_action and then
 * drains finished transfers. Client::send creates a Transfer, parks the caller's handler as its
 * head waiter and attaches the easy handle; once a status of 200 or more has its headers, the wait
 * completes with a Response. The Response pulls the body with read_some in pieces taken from
 * pooled buffers, and curl is paused while the reader lags. Dropping the Response, cancelling the
 * awaiting side, or shutting down the Client or the io_context aborts or tears down the transfers.
 */
#include "lodra/core/remote/http.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;

// g++ 12 reports moves of the error's variant payload as maybe-uninitialized (a known false positive).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace lodra::remote::http {
namespace {

// Body pieces are gathered in buffers of this size: the transfer pauses when the unread bytes would
// not fit (back-pressure), and the buffers are reused, so a body is received without growing or
// faulting in fresh memory. Twice curl's receive buffer, so one burst rarely pauses.
constexpr std::size_t kPiece = 2u << 20;
// Buffers of finished transfers kept for the next ones.
constexpr std::size_t kPooledBuffers = 8;

// ASCII-only case-insensitive comparison for header names; bytes outside A to Z must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// Strips spaces and tabs in front, and also CR and LF at the back, because curl passes header
// lines with their line ending. Example: "  200 OK\r\n" becomes "200 OK".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Rejects CR, LF and NUL, so a name or value cannot split into extra header lines.
bool header_safe(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// curl_global_init must run once per process before other curl use; call_once makes the first
// Client::create do it.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

// A parked completion handler with the executor it must resume on.
template <class R>
struct Waiter {
    asio::any_completion_handler<void(R)> handler;
    // Where the handler resumes: its associated executor, or the fallback passed to make.
    asio::any_io_executor executor;

    Waiter() = default;
    Waiter(Waiter&&) noexcept = default;
    // Boost 1.81's any_completion_handler move assignment recurses; swap instead.
    Waiter& operator=(Waiter&& other) noexcept {
        // Clearing first drops any handler this waiter still held before it takes the other's.
        handler = nullptr;
        handler.swap(other.handler);
        executor = std::move(other.executor);
        return *this;
    }

    // The executor is read from h before h is moved into the type-erased handler.
    template <class Handler>
    static Waiter make(Handler&& h, const asio::any_io_executor& fallback) {
        Waiter w;
        w.executor = asio::get_associated_executor(h, fallback);
        asio::any_completion_handler<void(R)> erased(std::forward<Handler>(h));
        w.handler.swap(erased);
        return w;
    }
    // True while a handler is parked; complete empties it, so each parked handler runs at most
    // once.
    explicit operator bool() const noexcept { return static_cast<bool>(handler); }

    // Never runs the waiter inline: it resumes on its own executor, not on the strand.
    void complete(R value) {
        // Completing an empty waiter does nothing, so finish and deliver_read can call complete
        // whether or not anyone waits.
        if (!handler) return;
        asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
            std::move(h)(std::move(v));
        });
        // Emptied after posting, so the next read_some can park a new handler here.
        handler = nullptr;
        executor = {};
    }
};

}  // namespace detail

// A value outside the enum falls back to "GET".
std::string_view to_string(Method m) noexcept {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

namespace detail {

// One curl socket wrapped for asio waits; Core keeps it in `sockets` under its fd.
struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& s) : sd(s) {}
    asio::posix::stream_descriptor sd;
    int want = 0;            // CURL_POLL_* curl asked for
    bool reading = false;    // a read wait is pending
    bool writing = false;    // a write wait is pending
    bool gone = false;       // curl no longer uses this socket
};

// The curl multi handle and everything attached to it. Every member is touched only on
// `strand`, except in the destructor, which runs when nothing else holds the core.
struct Core : std::enable_shared_from_this<Core> {
    // The timer is bound to the strand, so its completions run alongside all other core work.
    Core(asio::any_io_executor ex, Options o)
        : strand(asio::make_strand(ex)), timer(strand), options(std::move(o)) {}
    ~Core();

    void action(curl_socket_t fd, int events);
    void arm(const std::shared_ptr<Socket>& s);
    void drain_messages();
    void attach(const std::shared_ptr<Transfer>& t);
    void detach(Transfer& t);
    void shutdown_now();
    void teardown();
    void size_pool();
    std::string take_buffer();
    void give_buffer(std::string&& b);

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    Options options;
    CURLM* multi = nullptr;
    // Entries are added by socket_callback and removed on CURL_POLL_REMOVE.
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    // Keeps each attached transfer alive until detach; its size drives size_pool.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
    std::vector<std::string> buffers;  // spare body buffers, kPiece each
    // Set by shutdown_now or teardown; attach then fails every new transfer as cancelled.
    bool closed = false;
};

// One request and its answer. Body data flows from curl through on_write into body, and
// deliver_read hands it to read_waiter. All of it is touched on the core's strand, and the
// destructor frees the easy handle, the header list and the file.
struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (slist) curl_slist_free_all(slist);
        if (fd >= 0) ::close(fd);
    }

    Result<void> prepare();
    void finish(CURLcode code);
    void abort(Error why);
    void headers_complete();
    void deliver_read();

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self);

    // Keeps the multi handle and the strand alive while the transfer exists.
    std::shared_ptr<Core> core;
    Request request;
    CURL* easy = nullptr;
    curl_slist* slist = nullptr;
    // True while the transfer is in core->transfers and on the multi handle; detach checks it so
    // removal happens once.
    bool attached = false;

    // Request body from a file.
    int fd = -1;
    // Bytes of the file range already handed to curl; on_seek moves it back.
    std::uint64_t sent = 0;
    bool send_held = false;  // the body's pace holds it

    // Answer.
    std::uint16_t status = 0;
    // Taken from the last status line, for example "1.1" or "2".
    std::string version;
    // Cleared at each status line, so headers of a 1xx answer do not mix into the final ones.
    std::vector<Header> headers;
    // Set once the head waiter has its answer; later header lines are trailers.
    bool head_done = false;
    std::string body;          // received, not yet taken
    std::string spare;         // memory of a piece the reader is done with, for the next ones
    // on_write returned a pause; read_some or deliver_read resumes curl.
    bool paused = false;
    // Keeps at most one deliver_read post in flight.
    bool delivery_posted = false;
    // curl finished or the transfer was aborted; no more data arrives.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<Error> local_error;  // a failure of ours that ended the transfer

    // Parked by send until the final status and headers are in.
    Waiter<Result<Response>> head_waiter;
    // Parked by read_some until the next piece or the end.
    Waiter<Result<std::string>> read_waiter;
};

// Runs after the last owner lets go. Each easy handle is removed before curl_multi_cleanup, and
// sockets still listed are released rather than closed, because curl closes its own.
Core::~Core() {
    for (auto& [easy, t] : transfers) {
        curl_multi_remove_handle(multi, easy);
        t->attached = false;
    }
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);  // may still report sockets as removed
    for (auto& [fd, s] : sockets) {
        boost::system::error_code ec;
        s->gone = true;
        s->sd.cancel(ec);
        s->sd.release();
    }
}

// Gives curl a readiness event, or a timeout when fd is CURL_SOCKET_TIMEOUT. curl may run the
// socket, timer, header and write callbacks inside this call; finished transfers are then
// collected.
void Core::action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    drain_messages();
}

void Core::drain_messages() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = transfers.find(m->easy_handle);
        // Messages for handles no longer tracked, such as already aborted ones, are skipped.
        if (it == transfers.end()) continue;
        // Copied because finish erases the map entry through detach, which would otherwise destroy
        // the transfer mid-call.
        auto t = it->second;
        t->finish(m->data.result);
    }
}

// Starts at most one read wait and one write wait per socket, according to what curl last asked
// for. Each completion runs curl's action on the strand and re-arms while curl still uses the
// socket. The pending flags stop socket_callback from queueing a second wait of the same kind.
void Core::arm(const std::shared_ptr<Socket>& s) {
    using Wait = asio::posix::stream_descriptor::wait_type;
    auto wait = [this, &s](int poll, bool Socket::*pending, Wait type, int event) {
        if (!(s->want & poll) || (*s).*pending) return;
        (*s).*pending = true;
        std::weak_ptr<Core> weak = weak_from_this();
        s->sd.async_wait(type, asio::bind_executor(strand, [weak, s, pending, event](boost::system::error_code ec) {
            (*s).*pending = false;
            auto core = weak.lock();
            // Through the weak_ptr, Core can die with waits still pending. A cancelled wait or a
            // removed socket ends the loop, and any other error is passed to curl as
            // CURL_CSELECT_ERR.
            if (!core || s->gone || ec == asio::error::operation_aborted) return;
            core->action(s->sd.native_handle(), ec ? CURL_CSELECT_ERR : event);
            if (!s->gone) core->arm(s);
        }));
    };
    wait(CURL_POLL_IN, &Socket::reading, Wait::wait_read, CURL_CSELECT_IN);
    wait(CURL_POLL_OUT, &Socket::writing, Wait::wait_write, CURL_CSELECT_OUT);
}

// On a closed core the transfer fails as cancelled at once. It is registered, and the connection
// limit raised, before curl_multi_add_handle; if adding fails, both are undone and the transfer
// fails with curl's message.
void Core::attach(const std::shared_ptr<Transfer>& t) {
    if (closed) {
        t->abort(Error::cancelled());
        return;
    }
    if (auto prepared = t->prepare(); !prepared) {
        t->abort(std::move(prepared).error());
        return;
    }
    transfers.emplace(t->easy, t);
    t->attached = true;
    size_pool();
    if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
        transfers.erase(t->easy);
        t->attached = false;
        size_pool();
        t->abort(Error::network(curl_multi_strerror(mc)));
    }
}

// curl's cache limit counts busy connections too, and a returned connection beyond it is closed.
// With more requests in flight than idle connections allowed, that would close and reopen a
// connection per request; the limit follows the load so only idle ones above the allowance go.
void Core::size_pool() {
    // Example: with max_idle_connections 4 and 10 transfers in flight, MAXCONNECTS is 14, so all
    // 10 busy connections stay plus 4 idle ones.
    const auto limit = options.max_idle_connections + static_cast<long>(transfers.size());
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limit);
}

// Reuses a pooled buffer if there is one, which was cleared but kept its capacity; otherwise a new
// string reserved to kPiece.
std::string Core::take_buffer() {
    std::string b;
    if (!buffers.empty()) {
        b = std::move(buffers.back());
        buffers.pop_back();
    } else {
        b.reserve(kPiece);
    }
    return b;
}

void Core::give_buffer(std::string&& b) {
    // Pools only full-size buffers, and at most kPooledBuffers of them; anything else is simply
    // freed.
    if (b.capacity() < kPiece || buffers.size() >= kPooledBuffers) return;
    b.clear();
    buffers.push_back(std::move(b));
}

// The attached flag makes repeat calls no-ops; done and the waiters are left to finish.
void Core::detach(Transfer& t) {
    if (!t.attached) return;
    t.attached = false;
    curl_multi_remove_handle(multi, t.easy);
    transfers.erase(t.easy);
    size_pool();
}

void Core::shutdown_now() {
    closed = true;
    // Iterates over a copy because each abort reaches detach, which erases from transfers.
    auto all = transfers;
    for (auto& [easy, t] : all) t->abort(Error::cancelled());
}

// The io_context is going away and runs nothing more: drop the transfers and their parked
// handlers unrun, as the context does with its own pending operations. A transfer in flight
// holds its waiter's handler, and through it the waiting coroutine, which holds the transfer;
// only this breaks that ring.
void Core::teardown() {
    closed = true;
    auto all = std::move(transfers);
    transfers.clear();
    for (auto& [easy, t] : all) {
        curl_multi_remove_handle(multi, easy);
        t->attached = false;
        // Resetting a waiter destroys its parked handler without running it, which frees the
        // coroutine frame and its hold on the transfer.
        t->head_waiter = {};
        t->read_waiter = {};
    }
}

namespace {

// Tears the clients of one io_context down when the context shuts down.
class TeardownService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit TeardownService(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<Core>& core) {
        std::lock_guard lock(mutex_);
        // Dead entries are pruned on each add, so the list does not grow with destroyed clients.
        std::erase_if(cores_, [](const std::weak_ptr<Core>& w) { return w.expired(); });
        cores_.push_back(core);
    }

private:
    // asio calls this when the context shuts down. The list is swapped out under the lock, and the
    // teardowns run outside it.
    void shutdown() override {
        std::vector<std::weak_ptr<Core>> cores;
        {
            std::lock_guard lock(mutex_);
            cores.swap(cores_);
        }
        for (auto& w : cores)
            if (auto core = w.lock()) core->teardown();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Core>> cores_;  // guarded by mutex_
};

asio::execution_context::id TeardownService::id;

}  // namespace

// Builds the easy handle. Runs on the strand.
Result<void> Transfer::prepare() {
    // Headers and the bearer token are checked before any curl handle exists, so a bad request
    // fails as invalid with nothing to clean up.
    const Options& o = core->options;
    for (const auto& h : request.headers)
        if (!header_safe(h.name) || !header_safe(h.value) || h.name.empty())
            return unexpected(Error::invalid("header contains illegal characters"));
    if (request.bearer && !header_safe(*request.bearer))
        return unexpected(Error::invalid("device token contains illegal characters"));

    easy = curl_easy_init();
    if (!easy) return unexpected(Error::network("cannot create a transfer"));
    auto set = [this](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value); };
    CURLcode rc = CURLE_OK;
    // chk keeps the first failing setopt code while the remaining options are still set; that
    // single code is reported at the end.
    auto chk = [&rc](CURLcode c) { if (rc == CURLE_OK) rc = c; };

    chk(set(CURLOPT_URL, request.url.c_str()));
    // With https_only, curl refuses plain http URLs.
    chk(set(CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https"));
    chk(set(CURLOPT_NOSIGNAL, 1L));
    chk(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    // Prefers waiting for a connection that can multiplex over opening a new one.
    chk(set(CURLOPT_PIPEWAIT, 1L));
    chk(set(CURLOPT_FOLLOWLOCATION, 0L));
    // An empty proxy, together with NOPROXY "*", keeps curl from using any proxy, including one
    // set in the environment.
    chk(set(CURLOPT_PROXY, ""));
    chk(set(CURLOPT_NOPROXY, "*"));
    chk(set(CURLOPT_USERAGENT, o.user_agent.c_str()));
    chk(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())));
    // A transfer that stays under 1 byte per second for LOW_SPEED_TIME is aborted; that time is
    // read_timeout's count.
    chk(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
    chk(set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.read_timeout.count())));
    chk(set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count())));
    chk(set(CURLOPT_BUFFERSIZE, 512L * 1024));
    // TLS 1.2 is the floor and TLS 1.3 the ceiling.
    chk(set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
    chk(set(CURLOPT_SSL_VERIFYPEER, 1L));
    chk(set(CURLOPT_SSL_VERIFYHOST, 2L));
    // The SSL_CTX callback is installed only when extra trust exists; otherwise curl's default
    // store applies.
    if (o.tls.has_extra_trust()) {
        chk(set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx));
        chk(set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this)));
    }
    chk(set(CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    chk(set(CURLOPT_HEADERDATA, static_cast<void*>(this)));
    chk(set(CURLOPT_WRITEFUNCTION, &Transfer::on_write));
    chk(set(CURLOPT_WRITEDATA, static_cast<void*>(this)));
    chk(set(CURLOPT_PRIVATE, static_cast<void*>(this)));

    bool has_content_type = false;
    for (const auto& h : request.headers) {
        if (iequals(h.name, "content-type")) has_content_type = true;
        // Each header becomes "name: value"; curl_slist_append copies the string, so the temporary
        // is enough.
        slist = curl_slist_append(slist, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    if (request.bearer)
        slist = curl_slist_append(slist, fmt::format("authorization: Bearer {}", *request.bearer).c_str());
    // curl adds these on its own; the API sends none of them.
    slist = curl_slist_append(slist, "Accept:");
    slist = curl_slist_append(slist, "Expect:");
    if (!has_content_type) slist = curl_slist_append(slist, "Content-Type:");

    const std::string_view method = to_string(request.method);
    // POSTFIELDS does not copy, so the body string must live as long as the transfer; request is a
    // member, so it does. A non-POST method overrides the verb.
    if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&request.body)) {
        chk(set(CURLOPT_POSTFIELDS, (*text)->data()));
        chk(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*text)->size())));
        if (request.method != Method::Post) chk(set(CURLOPT_CUSTOMREQUEST, method.data()));
    } else if (auto* file = std::get_if<FileRange>(&request.body)) {
        fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return unexpected(Error::io_errno(errno, "open " + file->path));
        chk(set(CURLOPT_UPLOAD, 1L));
        chk(set(CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024));  // large file bodies; JSON needs none
        chk(set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file->length)));
        chk(set(CURLOPT_READFUNCTION, &Transfer::on_read));
        chk(set(CURLOPT_READDATA, static_cast<void*>(this)));
        chk(set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek));
        chk(set(CURLOPT_SEEKDATA, static_cast<void*>(this)));
        if (request.method != Method::Put) chk(set(CURLOPT_CUSTOMREQUEST, method.data()));
    } else if (request.method == Method::Post) {
        chk(set(CURLOPT_POSTFIELDS, ""));
        chk(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    } else if (request.method != Method::Get) {
        chk(set(CURLOPT_CUSTOMREQUEST, method.data()));
    }
    chk(set(CURLOPT_HTTPHEADER, slist));
    if (rc != CURLE_OK) return unexpected(Error::curl(rc));
    return {};
}

// The Response copies the status, version and headers and holds the transfer, so read_some can
// follow. If no one waits, only head_done is set.
void Transfer::headers_complete() {
    head_done = true;
    if (!head_waiter) return;
    Response r;
    r.status_ = status;
    r.version_ = version;
    r.headers_ = headers;
    r.transfer_ = shared_from_this();
    head_waiter.complete(Result<Response>(std::move(r)));
}

// Hands over all pending body bytes as one piece and refills body with the spare the reader gave
// back, or a pooled buffer, then resumes a paused transfer. Once done and empty, both buffers go
// back to the pool, and the reader gets "" on success or the error.
void Transfer::deliver_read() {
    if (!read_waiter) return;
    if (!body.empty()) {
        std::string piece;
        piece.swap(body);
        if (spare.capacity() >= kPiece) {
            body.swap(spare);  // a piece the reader gave back
            body.clear();
        } else if (!done) {
            body = core->take_buffer();
        }
        read_waiter.complete(Result<std::string>(std::move(piece)));
        // curl is resumed only after the piece is handed over, because CURLPAUSE_CONT may call
        // on_write at once and that call needs the fresh empty buffer.
        if (paused && !done) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may call on_write at once
        }
    } else if (done) {
        core->give_buffer(std::move(body));
        core->give_buffer(std::move(spare));
        body = {};
        spare = {};
        if (result == CURLE_OK && !local_error) {
            read_waiter.complete(Result<std::string>(std::string()));
        } else {
            read_waiter.complete(Result<std::string>(unexpected(local_error ? *local_error : Error::curl(result))));
        }
    }
}

// Detaches first, so curl stops using the handle, and closes the file.
void Transfer::finish(CURLcode code) {
    core->detach(*this);
    done = true;
    result = code;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Head not yet delivered: a clean end with a final status completes it now. Otherwise the head
    // waiter gets our own error, curl's code, or "answer without a status line" when curl ended
    // cleanly with no final status.
    if (!head_done) {
        if (code == CURLE_OK && status >= 200) {
            headers_complete();
        } else {
            Error e = local_error ? *local_error
                      : code == CURLE_OK ? Error::network("answer without a status line")
                                         : Error::curl(code);
            head_done = true;
            head_waiter.complete(Result<Response>(unexpected(std::move(e))));
        }
    }
    deliver_read();
}

// Does nothing once done, and the first reason wins; because local_error takes precedence,
// CURLE_ABORTED_BY_CALLBACK only fills result.
void Transfer::abort(Error why) {
    if (done) return;
    if (!local_error) local_error = std::move(why);
    finish(CURLE_ABORTED_BY_CALLBACK);
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (t->head_done) return size * n;  // trailers
    // Example: "HTTP/1.1 404 Not Found" gives version "1.1" and status 404; at most three
    // characters of the code are parsed.
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        std::string_view rest = line.substr(5);
        std::size_t sp = rest.find(' ');
        t->version = std::string(rest.substr(0, sp));
        std::string_view code = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp + 1));
        unsigned value = 0;
        std::from_chars(code.data(), code.data() + std::min<std::size_t>(code.size(), 3), value);
        t->status = static_cast<std::uint16_t>(value);
    } else if (trim(line).empty()) {
        // A blank line ends a header block.
        if (t->status >= 200) t->headers_complete();  // 1xx answers are followed by the real one
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1)))});
    }
    return size * n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Body data proves the head is over, even if no blank-line call completed it.
    if (!t->head_done && t->status >= 200) t->headers_complete();
    // Back-pressure: a non-empty body that cannot take the chunk pauses curl, which delivers the
    // same chunk again after resuming. Example: kPiece is 2 MiB, so 1.9 MiB held plus a 512 KiB
    // chunk pauses. An empty body always accepts a chunk, even one larger than its capacity.
    if (!t->body.empty() && t->body.size() + size * n > t->body.capacity()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (t->body.empty() && t->body.capacity() < kPiece) t->body = t->core->take_buffer();
    t->body.append(data, size * n);
    // Hand the data over after curl's current read burst, so pieces are large and wake-ups few.
    if (t->read_waiter && !t->delivery_posted) {
        t->delivery_posted = true;
        asio::post(t->core->strand, [self = t->shared_from_this()] {
            self->delivery_posted = false;
            self->deliver_read();
        });
    }
    return size * n;
}

// Reads the range with pread at offset+sent, so no shared file position is involved, and retries
// on EINTR.
std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const auto& range = std::get<FileRange>(t->request.body);
    std::uint64_t left = range.length - t->sent;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
    // Returning 0 ends the upload once the whole range is sent.
    if (want == 0) return 0;
    // When pace allows nothing, curl is paused, and when_ready resumes it from the strand, but
    // only while the transfer is still alive, held, not done and attached.
    if (range.pace) {
        want = std::min(want, range.pace->allow(want));
        if (want == 0) {
            t->send_held = true;
            std::weak_ptr<Transfer> weak = t->weak_from_this();
            range.pace->when_ready([weak, strand = t->core->strand] {
                asio::post(strand, [weak] {
                    auto held = weak.lock();
                    if (!held || !held->send_held || held->done || !held->attached) return;
                    held->send_held = false;
                    curl_easy_pause(held->easy, CURLPAUSE_CONT);
                });
            });
            return CURL_READFUNC_PAUSE;
        }
    }
    ssize_t got;
    do {
        got = ::pread(t->fd, data, want, static_cast<off_t>(range.offset + t->sent));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        t->local_error = Error::io_errno(errno, "read " + range.path);
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {  // the file is shorter than the range it had when the request was made
        t->local_error = Error::file_changed();
        return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

// curl calls this to rewind before resending the body; only absolute positions within the range
// are accepted.
int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    const auto& range = std::get<FileRange>(t->request.body);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > range.length)
        return CURL_SEEKFUNC_CANTSEEK;
    t->sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Adds the extra trust to curl's SSL_CTX; if that fails, the handshake fails with
// CURLE_SSL_CERTPROBLEM.
CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto added = t->core->options.tls.add_extra_trust(static_cast<SSL_CTX*>(ssl_ctx));
    return added ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace detail

namespace {

// curl calls this from inside socket_action, so it runs on the strand. A socket being removed
// leaves the map and has its waits cancelled; a new fd is wrapped for asio. The events curl wants
// are then recorded and waits are armed.
extern "C" int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* core = static_cast<detail::Core*>(userp);
    auto it = core->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != core->sockets.end()) {
            auto s = it->second;
            core->sockets.erase(it);
            boost::system::error_code ec;
            s->gone = true;
            s->sd.cancel(ec);
            s->sd.release();  // curl closes its own sockets
        }
        return 0;
    }
    std::shared_ptr<detail::Socket> s;
    if (it == core->sockets.end()) {
        s = std::make_shared<detail::Socket>(core->strand);
        boost::system::error_code ec;
        s->sd.assign(fd, ec);
        // Returning -1 reports an error to curl.
        if (ec) return -1;
        core->sockets.emplace(fd, s);
    } else {
        s = it->second;
    }
    s->want = what;
    core->arm(s);
    return 0;
}

// A negative timeout deletes the timer. Otherwise expires_after cancels the previous wait, which
// then ends with an error code and returns. On expiry curl runs its timeouts through
// CURL_SOCKET_TIMEOUT.
extern "C" int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<detail::Core*>(userp);
    if (timeout_ms < 0) {
        core->timer.cancel();
        return 0;
    }
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<detail::Core> weak = core->weak_from_this();
    core->timer.async_wait(asio::bind_executor(core->strand, [weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
}

// Aborts the transfer when the awaiting side cancels. Called on the type-erased handler, which
// owns the slot it exposes; the slot handler only posts to the strand, so a late signal after
// completion is harmless.
template <class Handler>
void on_cancel(Handler& handler, const std::shared_ptr<detail::Transfer>& t) {
    // Only a handler with a connected slot, such as one awaited inside a || race, can cancel;
    // assign replaces any earlier slot handler.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    std::weak_ptr<detail::Transfer> weak = t;
    auto strand = t->core->strand;
    slot.assign([weak, strand](asio::cancellation_type) {
        asio::post(strand, [weak] {
            if (auto t = weak.lock()) t->abort(Error::cancelled());
        });
    });
}

}  // namespace

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // The old state is moved into dropped, whose destructor runs at scope end and aborts the
        // previously held transfer.
        Response dropped(std::move(*this));
        status_ = other.status_;
        version_ = std::move(other.version_);
        headers_ = std::move(other.headers_);
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() {
    if (!transfer_) return;
    auto strand = transfer_->core->strand;
    // Dropping a Response before the body ends cancels its transfer; once the transfer is done,
    // abort does nothing. The lambda keeps the transfer alive until it runs.
    asio::post(strand, [t = std::move(transfer_)] { t->abort(Error::cancelled()); });
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
    // Searches from the end, so the last duplicate header wins.
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
        if (iequals(it->name, name)) return std::string_view(it->value);
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const noexcept {
    auto v = header("content-length");
    if (!v || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Only a fully numeric value counts: "", "12abc", "-1", "+5" and values that overflow all give
    // nullopt.
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

// spent is a piece the caller is done with, given back for reuse. Each call parks one read_waiter
// and yields a piece; "" means the end of the body, and a moved-from Response gets cancelled.
asio::awaitable<Result<std::string>> Response::read_some(std::string spent) {
    if (!transfer_) co_return unexpected(Error::cancelled());
    auto t = transfer_;
    auto init = [t, spent = std::move(spent)](auto handler) mutable {
        auto w = detail::Waiter<Result<std::string>>::make(std::move(handler), t->core->strand.get_inner_executor());
        on_cancel(w.handler, t);
        asio::post(t->core->strand, [t, h = std::move(w), spent = std::move(spent)]() mutable {
            if (t->done) {
                t->core->give_buffer(std::move(spent));
            } else if (spent.capacity() > t->spare.capacity()) {
                t->spare.swap(spent);
            }
            t->read_waiter = std::move(h);
            // A transfer paused with an empty body would never refill it, so curl is resumed here.
            if (t->body.empty() && !t->done && t->paused) {
                t->paused = false;
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
            }
            t->deliver_read();
        });
    };
    Result<std::string> piece =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
            std::move(init), asio::use_awaitable);
    co_return piece;
}

// The socket and timer callbacks get the core's raw pointer, and multiplexing is enabled. The
// first failing setopt code is reported as a network error. The core is then registered with the
// TeardownService of the executor's context.
Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, Options options) {
    curl_global();
    auto core = std::make_shared<detail::Core>(std::move(ex), std::move(options));
    core->multi = curl_multi_init();
    if (!core->multi) return unexpected(Error::network("cannot create the HTTP client"));
    CURLMcode rc = CURLM_OK;
    auto chk = [&rc](CURLMcode c) { if (rc == CURLM_OK) rc = c; };
    chk(curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &socket_callback));
    chk(curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(core.get())));
    chk(curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &timer_callback));
    chk(curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, static_cast<void*>(core.get())));
    chk(curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, core->options.max_idle_connections));
    chk(curl_multi_setopt(core->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX)));
    if (rc != CURLM_OK) return unexpected(Error::network(curl_multi_strerror(rc)));
    // The execution context is found by querying the strand.
    asio::use_service<detail::TeardownService>(asio::query(core->strand, asio::execution::context)).add(core);
    return std::shared_ptr<Client>(new Client(std::move(core)));
}

// shutdown's lambda holds its own copy of core_, so Core outlives the Client until the aborts have
// run.
Client::~Client() { shutdown(); }

void Client::shutdown() {
    // Setting closed also makes later sends fail as cancelled.
    asio::post(core_->strand, [c = core_] { c->shutdown_now(); });
}

// Attaching happens on the strand. The await ends when the final headers arrive or the transfer
// fails, and cancelling the awaiting side aborts it.
asio::awaitable<Result<Response>> Client::send(Request request) {
    auto t = std::make_shared<detail::Transfer>();
    t->core = core_;
    t->request = std::move(request);
    auto init = [t](auto handler) {
        auto w = detail::Waiter<Result<Response>>::make(std::move(handler), t->core->strand.get_inner_executor());
        on_cancel(w.handler, t);
        asio::post(t->core->strand, [t, h = std::move(w)]() mutable {
            t->head_waiter = std::move(h);
            t->core->attach(t);
        });
    };
    Result<Response> head =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
            std::move(init), asio::use_awaitable);
    co_return head;
}

}  // namespace lodra::remote::http
