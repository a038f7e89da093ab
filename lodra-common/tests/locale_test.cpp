/*
 * Checks that normalize_locale reduces a tag to a supported two-letter language. It trims ASCII
 * and Unicode white space, drops region, encoding and modifier suffixes, folds case and maps "no"
 * to "nb". Absent, empty, malformed or unsupported tags give "en", while supported_locale returns
 * nullopt for them.
 */
#include "lodra/common/locale.hpp"

#include <gtest/gtest.h>

namespace lodra::locale {
namespace {

TEST(Locale, NormalizeLocale) {
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {"pt_BR.UTF-8", "pt"},
        {"NO", "nb"},
        {"no_NO", "nb"},
        {"nb", "nb"},
        {"zh-Hans", "en"},
        {std::nullopt, "en"},
        {"  De-AT  ", "de"},
        {"\tfr@euro\n", "fr"},
        {"\xc2\xa0sv\xe3\x80\x80", "sv"},  // Unicode white space (no-break, ideographic)
        {"UK", "uk"},
        {"sr.latin", "sr"},
        {"", "en"},
        {"   ", "en"},
        {"-de", "en"},
        {"d e", "en"},
        {"deu", "en"},
        {"\xff" "de", "en"},
    };
    for (const auto& [tag, want] : cases) {
        EXPECT_EQ(normalize_locale(tag), want) << tag.value_or("<none>");
    }
    EXPECT_EQ(supported_locale("zh-Hans"), std::nullopt);
    EXPECT_EQ(supported_locale("Es_419"), "es");
}

}  // namespace
}  // namespace lodra::locale
