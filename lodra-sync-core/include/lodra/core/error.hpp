#pragma once

#include "lodra/common/error_code.hpp"
#include "lodra/common/expected.hpp"
#include "lodra/common/json/reader.hpp"
#include "lodra/common/json/value.hpp"
#include "lodra/common/json/writer.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <variant>

namespace lodra {

// Classification of an operating-system I/O failure; only a few kinds matter for retries.
enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    TimedOut,
    Interrupted,
    InvalidInput,
    UnexpectedEof,
    StorageFull,
    Other,
};

struct IoError {
    IoKind kind = IoKind::Other;
    int os_code = 0;       // errno, 0 when the failure did not come from the OS
    std::string message;   // display text: "[operation path: ]reason"

    // Maps errno by symbol; `context` (operation and path, never a secret) prefixes the text.
    static IoError from_errno(int err, std::string_view context = {});
    static IoError from_error_code(const std::error_code& ec, std::string_view context = {});
};

struct DbError {
    int code = 0;          // SQLite extended result code, 0 for our own checks
    std::string message;
};

struct ApiError {
    ErrorCode code = ErrorCode::Unknown;
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::uint32_t> retry_after;  // seconds
    json::Object details;
};

// The core's one error type. Returned as a value (see Result), never thrown across interfaces.
class Error {
public:
    // Case numbers are stable; the display texts follow this order.
    enum class Kind : std::uint8_t {
        Io = 0,
        Database = 1,
        Api = 2,
        Network = 3,
        Protocol = 4,
        Invalid = 5,
        NotFound = 6,
        Secret = 7,
        Adapter = 8,
        HashMismatch = 9,
        FileChanged = 10,
        FileInUse = 11,
        NotEngine = 12,
        Cancelled = 13,
    };

    static Error io(IoError e);
    static Error io_errno(int err, std::string_view context = {});
    static Error database(DbError e);
    static Error database(std::string message) { return database(DbError{0, std::move(message)}); }
    // From a failed SQLite call: the extended code and the connection's message (or the code's text).
    static Error sqlite(int extended_code, std::string_view message = {});
    static Error api(ApiError e);
    static Error local_api(ErrorCode code, std::uint16_t status, std::string message);
    static Error read_only();
    static Error name_taken(std::string_view name);
    static Error file_too_large(std::uint64_t size, std::uint64_t limit);
    static Error legal_hold();
    static Error network(std::string message);
    // From a libcurl result code: the code's own text, never the URL-bearing error buffer.
    static Error curl(int curl_code);
    static Error protocol(std::string message);
    // A JSON reading or writing failure: Protocol with the JSON error's text.
    static Error json(const json::ReadError& e);
    static Error json(const json::WriteError& e);
    static Error invalid(std::string message);
    static Error not_found(std::string message);
    static Error secret(std::string message);
    static Error adapter(std::string message);
    static Error hash_mismatch(std::string what);
    static Error file_changed() { return Error(Kind::FileChanged); }
    static Error file_in_use() { return Error(Kind::FileInUse); }
    static Error not_engine() { return Error(Kind::NotEngine); }
    static Error cancelled() { return Error(Kind::Cancelled); }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    const IoError* as_io() const noexcept { return std::get_if<IoError>(&payload_); }
    const DbError* as_database() const noexcept { return std::get_if<DbError>(&payload_); }
    const ApiError* as_api() const noexcept { return std::get_if<ApiError>(&payload_); }
    // The text of Network, Protocol, Invalid, NotFound, Secret, Adapter and HashMismatch;
    // the message of Io, Database and Api; empty for the cases without payload.
    const std::string& message() const noexcept;
    // True when this is an Api error with this code.
    bool is_api(ErrorCode code) const noexcept;

    std::string to_string() const;
    bool is_transient() const noexcept;

    friend bool operator==(const Error& a, const Error& b);

private:
    using Payload = std::variant<std::monostate, std::string, IoError, DbError, ApiError>;
    // Without a payload nothing is moved: g++ 12 falsely warns (maybe-uninitialized) about moving
    // an empty variant when the payload-less constructors are inlined.
    explicit Error(Kind k) : kind_(k) {}
    Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

    Kind kind_;
    Payload payload_;
};

template <class T>
using Result = Expected<T, Error>;

inline bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.os_code == b.os_code && a.message == b.message;
}
inline bool operator==(const DbError& a, const DbError& b) {
    return a.code == b.code && a.message == b.message;
}
inline bool operator==(const ApiError& a, const ApiError& b) {
    return a.code == b.code && a.status == b.status && a.message == b.message &&
           a.retry_after == b.retry_after && a.details == b.details;
}

}  // namespace lodra

template <>
struct fmt::formatter<lodra::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const lodra::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
