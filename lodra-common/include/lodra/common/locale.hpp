#pragma once

#include <optional>
#include <string_view>

namespace lodra::locale {

// The canonical code of a supported language for a locale tag such as "pt_BR.UTF-8" or
// " De-AT ", or none. "no" maps to "nb".
std::optional<std::string_view> supported_locale(std::string_view tag);

// The supported language of `tag`, or "en" when there is none or it is not supported.
std::string_view normalize_locale(std::optional<std::string_view> tag);

}  // namespace lodra::locale
