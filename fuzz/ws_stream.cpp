#include "check.hpp"

#include "lodra/core/remote/ws.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The bytes a server sends on the push channel: the upgrade response, then frames. The first
// input byte chooses how the frame bytes are cut into reads; whatever the cut, the reader must
// produce the same events and the same error, and every event must keep the reader's limits.

namespace ws = lodra::remote::ws;

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Outcome {
    std::vector<ws::FrameReader::Event> events;
    std::string error;  // empty when the input ended without one
};

// `cut` gives the length of each read after the first; 0 feeds everything at once.
Outcome read_frames(std::span<const std::uint8_t> bytes, std::uint8_t cut) {
    Outcome out;
    ws::FrameReader reader;
    std::uint32_t state = cut;
    while (!bytes.empty()) {
        std::size_t n = bytes.size();
        if (cut != 0) {
            state = state * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (state >> 16) % 9);
        }
        auto piece = bytes.first(n);
        bytes = bytes.subspan(n);
        while (!piece.empty()) {
            auto ev = reader.feed(piece);
            if (!ev) {
                out.error = ev.error().message();
                return out;
            }
            if (!std::holds_alternative<std::monostate>(*ev)) out.events.push_back(std::move(*ev));
        }
    }
    return out;
}

void check_event(const ws::FrameReader::Event& ev) {
    if (const auto* text = std::get_if<ws::Text>(&ev)) {
        LODRA_FUZZ_CHECK(text->text.size() <= ws::kMaxMessage);
    } else if (const auto* ping = std::get_if<ws::FrameReader::Ping>(&ev)) {
        LODRA_FUZZ_CHECK(ping->payload.size() <= 125);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t cut = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    ws::HandshakeReader handshake;
    bool complete = false;
    while (!rest.empty() && !complete) {
        if (!handshake.check_room()) break;
        complete = handshake.push(static_cast<char>(rest.front()));
        rest = rest.subspan(1);
    }
    LODRA_FUZZ_CHECK(handshake.block().size() <= ws::kMaxHandshake);
    if (complete) {
        const auto checked = ws::check_handshake_response(handshake.block(), kKey);
        if (!checked) {
            LODRA_FUZZ_CHECK(checked.error().is(lodra::Error::Kind::Network) ||
                             checked.error().is(lodra::Error::Kind::Protocol));
        }
    }

    // The frames are read even after a refused handshake, so that every input reaches them.
    const Outcome whole = read_frames(rest, 0);
    for (const auto& ev : whole.events) check_event(ev);
    const Outcome pieces = read_frames(rest, cut == 0 ? 1 : cut);
    LODRA_FUZZ_CHECK(pieces.events == whole.events);
    LODRA_FUZZ_CHECK(pieces.error == whole.error);
    return 0;
}
