#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "lodra/devserver/request.hpp"

namespace lodra::devserver {

// What the server sends for one request, faults included. Content-Length (or the chunked
// coding) is written by the server; `headers` holds everything else.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Serve this many synthetic bytes (synthetic_fill) in place of `body`.
    std::optional<std::uint64_t> synthetic;
    // Serve these bytes in place of `body` without copying them (stored content).
    std::shared_ptr<const std::string> shared;
    // Honour "Range: bytes=N-" / "bytes=N-M" with 206, or 416 past the end.
    bool ranges = false;
    // Chunked transfer coding: no length is announced.
    bool chunked = false;
    // Send only this many body bytes (after announcing the full length), then close.
    std::optional<std::uint64_t> cut_after;
    std::chrono::milliseconds delay_before_headers{0};
    std::chrono::milliseconds delay_between_parts{0};
    std::size_t part_size = 1 << 20;
    // Close the connection after this answer.
    bool close = false;

    static Response empty(unsigned status);
    static Response json(unsigned status, std::string body);
    // The error envelope {"error":{"code":..,"message":..,"details":{..}}}.
    static Response error(unsigned status, std::string_view code, std::string_view message,
                          boost::json::object details = {});
    // Synthetic octet-stream body of `length` bytes with range support.
    static Response blob(std::uint64_t length);

    Response& with_header(std::string name, std::string value);
    Response& retry_after(std::uint32_t seconds);
    // "retry-after" in the HTTP date form.
    Response& retry_after(std::chrono::system_clock::time_point when);
    Response& cut(std::uint64_t after_bytes);
    Response& delay(std::chrono::milliseconds before_headers);

    std::uint64_t body_length() const noexcept {
        return synthetic ? *synthetic : shared ? shared->size() : body.size();
    }
};

// RFC 7231 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace lodra::devserver
