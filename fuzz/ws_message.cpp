#include "check.hpp"

#include "lodra/common/json/reader.hpp"
#include "lodra/core/remote/events.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

// A push-channel message reads only from an object holding "type" once as a string; the tag
// alone picks the variant, and any tag that names none reads as Unknown.

namespace {

using M = lodra::remote::WsServerMessage;

constexpr std::string_view kTags[] = {"auth_ok",          "space_changed",  "space_added", "space_removed",
                                      "membership_changed", "device_revoked", "ping"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = M::parse(text);
    if (!message) {
        LODRA_FUZZ_CHECK(!message.error().message.empty());
        return 0;
    }
    const auto tree = lodra::json::parse(text);
    LODRA_FUZZ_CHECK(tree && tree->is_object());
    const lodra::json::Value* tag = nullptr;
    for (const auto& [key, value] : tree->as_object().members()) {
        if (key != "type") continue;
        LODRA_FUZZ_CHECK(tag == nullptr);
        tag = &value;
    }
    LODRA_FUZZ_CHECK(tag && tag->is_string());
    std::size_t index = std::size(kTags);  // Unknown
    for (std::size_t i = 0; i < std::size(kTags); ++i) {
        if (kTags[i] == tag->as_string()) index = i;
    }
    LODRA_FUZZ_CHECK(message->v.index() == index);
    return 0;
}
