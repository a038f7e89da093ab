#include "check.hpp"

#include "lodra/common/uuid.hpp"
#include "lodra/core/types.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// A connection id reads from any standard UUID form; its text is the canonical lower-case form,
// which reads back to the same id. Bytes of the right length are a Uuid too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = lodra::ConnectionId::from_str(text);
    const auto uuid = lodra::Uuid::parse(text);
    LODRA_FUZZ_CHECK(id.has_value() == uuid.has_value());
    if (id) {
        LODRA_FUZZ_CHECK(id->uuid() == *uuid);
        const std::string canonical = id->to_string();
        LODRA_FUZZ_CHECK(canonical.size() == 36);
        const auto back = lodra::ConnectionId::from_str(canonical);
        LODRA_FUZZ_CHECK(back && *back == *id);
    } else {
        LODRA_FUZZ_CHECK(id.error().is(lodra::Error::Kind::Invalid));
    }
    const auto raw = lodra::Uuid::from_slice({data, size});
    LODRA_FUZZ_CHECK(raw.has_value() == (size == lodra::Uuid::size));
    if (raw) LODRA_FUZZ_CHECK(lodra::Uuid::parse(raw->to_string()) == raw);
    return 0;
}
