/*
 * Maps a locale tag to one of the supported language codes. The tag is trimmed of Unicode white
 * space, cut at the first '-', '_', '.' or '@', and compared against the table ignoring ASCII
 * case, with "no" mapped to "nb". normalize_locale falls back to "en" when the tag is absent or
 * unsupported.
 */
#include "lodra/common/locale.hpp"

#include "lodra/common/detail/bytes.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace lodra::locale {
namespace {

constexpr std::array<std::string_view, 34> kSupported = {
    "bg", "bs", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "ga", "hr", "hu", "is", "it",
    "lt", "lv", "mk", "mt", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "tr", "uk",
};

// Trims Unicode White_Space (not only ASCII) at both ends.
std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < len) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // An ill-formed UTF-8 sequence gives c < 0 and stops trimming there, just as a character
        // that is not white space does.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    std::int32_t end = len;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::optional<std::string_view> supported_locale(std::string_view tag) {
    std::string_view lang = trim(tag);
    // Example: " pt_BR.UTF-8 " becomes "pt". With no separator, find_first_of returns npos and the
    // whole trimmed text is kept.
    lang = lang.substr(0, lang.find_first_of("-_.@"));
    if (detail::ascii_iequals(lang, "no")) return "nb";
    for (std::string_view code : kSupported) {
        // Returns the table's own lowercase spelling, so "DE" yields "de".
        if (detail::ascii_iequals(lang, code)) return code;
    }
    return std::nullopt;
}

std::string_view normalize_locale(std::optional<std::string_view> tag) {
    if (tag) {
        if (auto code = supported_locale(*tag)) return *code;
    }
    return "en";
}

}  // namespace lodra::locale
