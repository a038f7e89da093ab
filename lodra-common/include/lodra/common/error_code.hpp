#pragma once

#include <cstdint>
#include <string_view>

namespace lodra {

// The server's machine-readable error codes, in their wire order. Any text the client
// does not know reads as Unknown, which displays as "UNKNOWN".
enum class ErrorCode : std::uint8_t {
    Unauthorized = 0,
    DeviceRevoked = 1,
    Forbidden = 2,
    ReadOnlySpace = 3,
    NotFound = 4,
    Conflict = 5,
    ConfirmationMismatch = 6,
    LodraNotEmpty = 7,
    NameTaken = 8,
    QuotaExceeded = 9,
    FileTooLarge = 10,
    ChunkHashMismatch = 11,
    ChunkUnavailable = 12,
    ChunkGrantInvalid = 13,
    SnapshotRequired = 14,
    RateLimited = 15,
    ValidationError = 16,
    Internal = 17,
    TotpRequired = 18,
    TotpInvalid = 19,
    AccountLocked = 20,
    LinkPasswordRequired = 21,
    LinkExpired = 22,
    Unavailable = 23,
    RetentionActive = 24,
    LegalHold = 25,
    Locked = 26,
    Unknown = 27,
};

// The wire and display text ("UNKNOWN" for the catch-all).
std::string_view to_string(ErrorCode code) noexcept;

// Exact, case-sensitive match; anything else is Unknown.
ErrorCode error_code_from_text(std::string_view text) noexcept;

// True for the codes that are worth retrying whatever the HTTP status.
bool is_transient_code(ErrorCode code) noexcept;

}  // namespace lodra
