#include "lodra/common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lodra::unicode {
namespace {

TEST(UnicodeTest, LowerCaseUsesFullRootMapping) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"ABC", "abc"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},                          // Äpfel
        {"\xCE\x9F\xCE\x94\xCE\xA3", "\xCE\xBF\xCE\xB4\xCF\x82"},  // ΟΔΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ: sigma not final
        {"\xC4\xB0", "i\xCC\x87"},                                  // İ expands to i + dot above
        {"I", "i"},                                                 // root locale, not Turkish
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(UnicodeTest, IllFormedInputIsReplacedNotDropped) {
    EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("A\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80 ok"));
    // Same replacement as the ICU conversions: one U+FFFD per maximal ill-formed subpart.
    EXPECT_EQ(to_valid_utf8("a\xFF\xC3" "b\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
    EXPECT_EQ(to_valid_utf8("x\xC0\xAF"), nfc("x\xC0\xAF"));
}

TEST(UnicodeTest, NfcComposes) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
}

TEST(UnicodeTest, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\xE2\x80\x83x y\xC2\xA0\n"), "x y");  // em space, no-break space
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");        // zero width space is not White_Space
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_white_space("   "), "");
}

TEST(UnicodeTest, TruncatesOnCharacterBoundary) {
    const std::string s = "ab\xE2\x82\xAC" "c";  // ab€c
    EXPECT_EQ(truncate_utf8(s, 10), s);
    EXPECT_EQ(truncate_utf8(s, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(truncate_utf8(s, 4), "ab");
    EXPECT_EQ(truncate_utf8(s, 3), "ab");
    EXPECT_EQ(truncate_utf8(s, 0), "");
}

}  // namespace
}  // namespace lodra::unicode
