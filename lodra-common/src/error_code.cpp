/*
 * Maps ErrorCode values to and from their wire text through one name table indexed by enumerator
 * value, and says which codes count as transient.
 */
#include "lodra/common/error_code.hpp"

#include <array>

namespace lodra {
namespace {

// Entry i names the enumerator with value i, so this order must follow ErrorCode's declaration,
// with UNKNOWN last as the fallback.
constexpr std::array<std::string_view, 28> kNames = {
    "UNAUTHORIZED",        "DEVICE_REVOKED",     "FORBIDDEN",         "READ_ONLY_SPACE",
    "NOT_FOUND",           "CONFLICT",           "CONFIRMATION_MISMATCH", "LODRA_NOT_EMPTY",
    "NAME_TAKEN",          "QUOTA_EXCEEDED",     "FILE_TOO_LARGE",    "CHUNK_HASH_MISMATCH",
    "CHUNK_UNAVAILABLE",   "CHUNK_GRANT_INVALID", "SNAPSHOT_REQUIRED", "RATE_LIMITED",
    "VALIDATION_ERROR",    "INTERNAL",           "TOTP_REQUIRED",     "TOTP_INVALID",
    "ACCOUNT_LOCKED",      "LINK_PASSWORD_REQUIRED", "LINK_EXPIRED",  "UNAVAILABLE",
    "RETENTION_ACTIVE",    "LEGAL_HOLD",         "LOCKED",            "UNKNOWN",
};

}  // namespace

std::string_view to_string(ErrorCode code) noexcept {
    auto i = static_cast<std::size_t>(code);
    // An out-of-range value, such as 40, yields "UNKNOWN" rather than reading past the table.
    return i < kNames.size() ? kNames[i] : kNames.back();
}

ErrorCode error_code_from_text(std::string_view text) noexcept {
    // "UNKNOWN" is the catch-all's display text, not a wire code; it reads as the catch-all too.
    for (std::size_t i = 0; i + 1 < kNames.size(); ++i) {
        // The match is exact and case-sensitive, so "conflict" reads as Unknown.
        if (kNames[i] == text) return static_cast<ErrorCode>(i);
    }
    return ErrorCode::Unknown;
}

// True only for the four codes listed; every other code, Unknown included, is false.
bool is_transient_code(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::ChunkUnavailable:
        case ErrorCode::RateLimited:
        case ErrorCode::Internal:
        case ErrorCode::Unavailable:
            return true;
        default:
            return false;
    }
}

}  // namespace lodra
