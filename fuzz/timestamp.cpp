#include "check.hpp"

#include "lodra/common/time.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Every accepted text names a time in range, and its canonical text reads back to the same time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto t = lodra::Timestamp::from_str(text);
    if (!t) {
        LODRA_FUZZ_CHECK(t.error() == lodra::ParseTimestampError::Syntax ||
                         t.error() == lodra::ParseTimestampError::OutOfRange);
        return 0;
    }
    LODRA_FUZZ_CHECK(t->in_range());
    const auto canonical = t->to_rfc3339();
    const auto back = lodra::Timestamp::from_str(canonical.as_str());
    LODRA_FUZZ_CHECK(back && *back == *t);
    return 0;
}
