/*
 * Builds and inspects the Error values used across the core. Factory functions pair a kind with a
 * payload that is either empty, a plain message, or a structured IoError, DbError or ApiError.
 * Operating-system, std::error_code, SQLite and libcurl codes are turned into readable text here.
 * message() reads the text out of whichever payload is held, to_string adds a per-kind prefix, and
 * is_transient decides which failures send retries.
 */
#include "lodra/core/error.hpp"

#include <curl/curl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace lodra {
namespace {

IoKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EAGAIN: return IoKind::WouldBlock;  // EWOULDBLOCK is the same value on Linux
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINTR: return IoKind::Interrupted;
        case EINVAL: return IoKind::InvalidInput;
        case ENOSPC:
        // Running out of space and exceeding a disk quota are both reported as StorageFull; any
        // errno not listed becomes Other.
        case EDQUOT: return IoKind::StorageFull;
        default: return IoKind::Other;
    }
}

// Joins the parts as "context: reason"; with an empty context the reason stands alone.
std::string with_context(std::string_view context, std::string_view reason) {
    if (context.empty()) return std::string(reason);
    std::string out;
    out.reserve(context.size() + 2 + reason.size());
    out.append(context).append(": ").append(reason);
    return out;
}

// A lasting empty string, so message() can return a reference for an Error with no payload.
const std::string kEmpty;

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    // With context "open" and ENOENT this reads like "open: No such file or directory (os error
    // 2)", keeping the numeric code next to the text.
    return IoError{kind_of_errno(err), err,
                   with_context(context, fmt::format("{} (os error {})", text, err))};
}

IoError IoError::from_error_code(const std::error_code& ec, std::string_view context) {
    // Errors in the generic and system categories carry errno values, so they are mapped by kind;
    // any other category becomes Other with code 0 and the category's own message.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return from_errno(ec.value(), context);
    }
    return IoError{IoKind::Other, 0, with_context(context, ec.message())};
}

Error Error::io(IoError e) { return Error(Kind::Io, std::move(e)); }
Error Error::io_errno(int err, std::string_view context) {
    return io(IoError::from_errno(err, context));
}
Error Error::database(DbError e) { return Error(Kind::Database, std::move(e)); }
Error Error::sqlite(int extended_code, std::string_view message) {
    // An empty message falls back to SQLite's fixed text for the extended code.
    std::string text = message.empty() ? std::string(sqlite3_errstr(extended_code))
                                        : std::string(message);
    return database(DbError{extended_code, std::move(text)});
}
Error Error::api(ApiError e) { return Error(Kind::Api, std::move(e)); }
Error Error::local_api(ErrorCode code, std::uint16_t status, std::string message) {
    // Errors made locally carry an HTTP-style status, no retry-after and no details, so they read
    // like server refusals.
    return api(ApiError{code, status, std::move(message), std::nullopt, {}});
}
Error Error::read_only() {
    return local_api(ErrorCode::ReadOnlySpace, 403, "this folder is read-only");
}
Error Error::name_taken(std::string_view name) {
    return local_api(ErrorCode::NameTaken, 409, fmt::format("\"{}\" already exists in this folder", name));
}
Error Error::file_too_large(std::uint64_t size, std::uint64_t limit) {
    return local_api(ErrorCode::FileTooLarge, 413,
                     fmt::format("file is {} bytes, the server accepts {}", size, limit));
}
Error Error::legal_hold() {
    return local_api(ErrorCode::LegalHold, 423, "this is under a legal hold");
}
Error Error::network(std::string message) { return Error(Kind::Network, std::move(message)); }
Error Error::curl(int curl_code) {
    return network(curl_easy_strerror(static_cast<CURLcode>(curl_code)));
}
Error Error::protocol(std::string message) { return Error(Kind::Protocol, std::move(message)); }
Error Error::json(const json::ReadError& e) { return protocol(e.to_string()); }
Error Error::json(const json::WriteError& e) { return protocol(e.message); }
Error Error::invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
Error Error::not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
Error Error::secret(std::string message) { return Error(Kind::Secret, std::move(message)); }
Error Error::adapter(std::string message) { return Error(Kind::Adapter, std::move(message)); }
Error Error::hash_mismatch(std::string what) {
    return Error(Kind::HashMismatch, std::move(what));
}

const std::string& Error::message() const noexcept {
    // Returns a reference into the payload, which stays valid only while this Error lives
    // unchanged.
    return std::visit(
        [](const auto& p) -> const std::string& {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::monostate>) return kEmpty;
            else if constexpr (std::is_same_v<P, std::string>) return p;
            else return p.message;
        },
        payload_);
}

bool Error::is_api(ErrorCode code) const noexcept {
    const ApiError* a = as_api();
    return a && a->code == code;
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::Io: return "i/o: " + message();
        case Kind::Database: return "database: " + message();
        case Kind::Api: {
            const ApiError& a = std::get<ApiError>(payload_);
            // Api errors show the code's name as well as the message.
            return fmt::format("server: {}: {}", lodra::to_string(a.code), a.message);
        }
        case Kind::Network: return "network: " + message();
        case Kind::Protocol: return "protocol: " + message();
        case Kind::Invalid: return "invalid input: " + message();
        case Kind::NotFound: return "not found: " + message();
        case Kind::Secret: return "secret store: " + message();
        case Kind::Adapter: return "platform adapter: " + message();
        case Kind::HashMismatch: return "content hash mismatch for " + message();
        // These kinds carry no text, so the fixed wording is the whole string.
        case Kind::FileChanged: return "file changed during upload";
        case Kind::FileInUse: return "file in use";
        case Kind::NotEngine: return "this process does not run the engine for this connection";
        case Kind::Cancelled: return "cancelled";
    }
    return "unknown error";
}

bool Error::is_transient() const noexcept {
    switch (kind_) {
        case Kind::Io: {
            IoKind k = std::get<IoError>(payload_).kind;
            // Only waiting, timeout and interruption failures of I/O are retried; not-found or
            // permission errors are not.
            return k == IoKind::WouldBlock || k == IoKind::TimedOut || k == IoKind::Interrupted;
        }
        case Kind::Network:
        case Kind::FileChanged:
        case Kind::FileInUse:
            return true;
        case Kind::Api: {
            const ApiError& a = std::get<ApiError>(payload_);
            // Any 5xx status counts even when its code is not transient, so 503 with an Unknown
            // code is retried, while 409 is retried only if its code is transient.
            return is_transient_code(a.code) || a.status >= 500;
        }
        default:
            // Database, protocol, invalid-input and the remaining kinds are final.
            return false;
    }
}

bool operator==(const Error& a, const Error& b) {
    // Two errors are equal only if both kind and payload compare equal.
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
}

}  // namespace lodra
