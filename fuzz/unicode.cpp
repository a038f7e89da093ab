#include "check.hpp"

#include "lodra/common/locale.hpp"
#include "lodra/common/unicode.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text helpers take names and messages from the server and the file system. Each must
// give well-formed UTF-8 for any bytes, keep well-formed text where it promises to, and be
// stable when applied twice. The first byte is the cut length for truncate_utf8.

namespace {

namespace u = lodra::unicode;

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool valid = u::is_valid_utf8(text);

    const std::string repaired = u::to_valid_utf8(text);
    LODRA_FUZZ_CHECK(u::is_valid_utf8(repaired));
    LODRA_FUZZ_CHECK(valid == (repaired == text));

    const std::string composed = u::nfc(text);
    LODRA_FUZZ_CHECK(u::is_valid_utf8(composed));
    LODRA_FUZZ_CHECK(u::nfc(composed) == composed);

    const std::string lower = u::to_lower(text);
    LODRA_FUZZ_CHECK(u::is_valid_utf8(lower));

    const std::string_view trimmed = u::trim_white_space(text);
    LODRA_FUZZ_CHECK(within(trimmed, text));
    LODRA_FUZZ_CHECK(u::trim_white_space(trimmed) == trimmed);
    if (valid) LODRA_FUZZ_CHECK(u::is_valid_utf8(trimmed));

    const std::string_view head = u::truncate_utf8(repaired, cut);
    LODRA_FUZZ_CHECK(head.data() == repaired.data() && head.size() <= cut);
    LODRA_FUZZ_CHECK(u::is_valid_utf8(head));
    LODRA_FUZZ_CHECK(head.size() == repaired.size() || head.size() + 3 >= cut);
    const std::string_view raw_head = u::truncate_utf8(text, cut);
    LODRA_FUZZ_CHECK(raw_head.data() == text.data() && raw_head.size() <= std::min(cut, text.size()));

    if (const auto code = lodra::locale::supported_locale(text)) {
        LODRA_FUZZ_CHECK(lodra::locale::supported_locale(*code) == code);
        LODRA_FUZZ_CHECK(lodra::locale::normalize_locale(text) == *code);
    } else {
        LODRA_FUZZ_CHECK(lodra::locale::normalize_locale(text) == "en");
    }
    return 0;
}
