#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one place where Unicode rules are applied (ICU underneath), so that every module
// folds, normalises and trims text the same way.
namespace lodra::unicode {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Full default lower-case mapping of the root locale (multi-character expansions and the
// final sigma included). Ill-formed sequences become U+FFFD first.
std::string to_lower(std::string_view text);

// Canonical composition (NFC). Ill-formed sequences become U+FFFD first.
std::string nfc(std::string_view text);

// The text without leading and trailing code points of the Unicode White_Space property.
// Ill-formed bytes are not white space and stop the trim.
std::string_view trim_white_space(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD (well-formed text comes back
// unchanged), for bytes from the file system or a peer that must be stored as text.
std::string to_valid_utf8(std::string_view text);

// The longest prefix of at most max_bytes bytes that does not end inside a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace lodra::unicode
