#pragma once

#include "lodra/core/error.hpp"
#include "lodra/core/remote/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// HTTP/1.1 and HTTP/2 transport on libcurl's multi interface, driven by the Asio runtime:
// curl's sockets and timer are waited on by the io_context, so no thread is used per request
// and all requests of one client share its connection pool.
namespace lodra::remote::http {

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view to_string(Method m) noexcept;

struct Header {
    std::string name;
    std::string value;
};

// Paces a request body: the owner of an upload (a bandwidth limit, a pause) decides how much
// may go at a time. Called on the transport's strand; must not block.
class BodyPace {
public:
    virtual ~BodyPace() = default;
    // How many of `want` (> 0) bytes may be sent now; 0 holds the body.
    virtual std::size_t allow(std::size_t want) = 0;
    // Called once after allow() gave 0: `resume` must then be called once, from any thread, when
    // sending may go on. Cancelling the request ends a held body too.
    virtual void when_ready(std::function<void()> resume) = 0;
};

// A request body read from a byte range of a file. The file is opened anew for each send,
// so a retried request sends the bytes again from the file.
struct FileRange {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<BodyPace> pace{};  // none: as fast as the connection takes it
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // sent in this order
    // Sent as "authorization: Bearer {}"; never logged or shown.
    std::optional<std::string> bearer;
    std::variant<std::monostate, std::shared_ptr<const std::string>, FileRange> body;
};

struct Options {
    std::string user_agent;
    bool https_only = true;   // refuse any plain-http URL
    tls::Config tls;          // its trust anchors; curl offers h2 and http/1.1 by ALPN
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::seconds read_timeout{60};   // limit on each wait for data, not on the request
    std::chrono::seconds idle_timeout{90};   // pooled connections idle longer are closed
    long max_idle_connections = 4;
};

namespace detail {
struct Core;
struct Transfer;
}  // namespace detail

// A received status line and headers; the body is read piece by piece. Dropping a response
// whose body was not read to the end aborts its transfer.
class Response {
public:
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const noexcept { return status_; }
    // "1.1", "2" ...
    const std::string& version() const noexcept { return version_; }
    const std::vector<Header>& headers() const noexcept { return headers_; }
    // The last header of this name (ASCII case-insensitive), value without surrounding blanks.
    std::optional<std::string_view> header(std::string_view name) const noexcept;
    std::optional<std::uint64_t> content_length() const noexcept;

    // The next piece of the body; an empty piece means the body ended. A broken transfer gives a
    // Network error. The transfer pauses while pieces are not taken (back-pressure); cancelling the
    // wait aborts the transfer.
    // `spent`, a piece the caller is done with, lends its memory to the next pieces, so a
    // long body is read without an allocation per piece.
    boost::asio::awaitable<Result<std::string>> read_some(std::string spent = {});

private:
    friend struct detail::Transfer;
    Response() = default;

    std::uint16_t status_ = 0;
    std::string version_;
    std::vector<Header> headers_;
    std::shared_ptr<detail::Transfer> transfer_;
};

// Thread-safe; share it by pointer. Destroying the last handle ends every transfer.
class Client {
public:
    static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor ex, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the final status line and headers. Cancelling the wait
    // aborts the transfer and gives Cancelled.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Ends every transfer in flight with Cancelled and refuses new ones.
    void shutdown();

private:
    explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

}  // namespace lodra::remote::http
