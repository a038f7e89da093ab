/*
 * Builds answers with static constructors and chainable setters that return *this, as in
 * Response::json(200, body).retry_after(5).cut(100). The setters only store fields or append
 * headers; the serving code reads them back to play delays, cuts and ranges. http_date renders a
 * time point in the HTTP date form that Retry-After accepts.
 */
#include "lodra/devserver/response.hpp"

#include <ctime>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace lodra::devserver {

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// Wraps the three fields in an {"error": {code, message, details}} envelope and serializes it
// compactly as a JSON answer.
Response Response::error(unsigned status, std::string_view code, std::string_view message,
                         boost::json::object details) {
    boost::json::object err;
    err["code"] = code;
    err["message"] = message;
    err["details"] = std::move(details);
    boost::json::object envelope;
    envelope["error"] = std::move(err);
    return json(status, boost::json::serialize(envelope));
}

// No body string is held: the length goes in synthetic and ranges is set, so the server generates
// the bytes as it writes and can answer Range requests.
Response Response::blob(std::uint64_t length) {
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.synthetic = length;
    r.ranges = true;
    return r;
}

Response& Response::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Response& Response::retry_after(std::uint32_t seconds) {
    return with_header("Retry-After", std::to_string(seconds));
}

Response& Response::retry_after(std::chrono::system_clock::time_point when) {
    return with_header("Retry-After", http_date(when));
}

Response& Response::cut(std::uint64_t after_bytes) {
    cut_after = after_bytes;
    return *this;
}

Response& Response::delay(std::chrono::milliseconds before_headers) {
    delay_before_headers = before_headers;
    return *this;
}

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // gmtime_r converts to UTC into the local tm, so concurrent calls share no static buffer;
    // tm_wday (Sunday is 0) and tm_mon count from 0 and index the name tables directly, and
    // tm_year counts from 1900.
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace lodra::devserver
