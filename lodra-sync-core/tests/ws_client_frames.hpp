/*
 * Parses client-to-server WebSocket frames as RFC 6455 lays them out, so tests can inspect the FIN
 * flag, opcode, mask and unmasked payload of everything the client wrote.
 */
#pragma once

// The client's masked frames, decoded for checks.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lodra::test {

struct ClientFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::array<std::uint8_t, 4> mask{};
    std::string payload;  // unmasked
};

// Decodes a sequence of complete client frames; throws on anything a client must not send.
inline std::vector<ClientFrame> client_frames(std::string_view bytes) {
    std::vector<ClientFrame> out;
    std::size_t i = 0;
    // bytes.at throws std::out_of_range when a header runs past the end, so a cut-off header also
    // fails the check.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes.at(k)); };
    while (i < bytes.size()) {
        ClientFrame f;
        f.fin = byte(i) & 0x80;
        if (byte(i) & 0x70) throw std::runtime_error("reserved bits");
        f.opcode = byte(i) & 0x0F;
        if (!(byte(i + 1) & 0x80)) throw std::runtime_error("unmasked client frame");
        // Lengths 0 to 125 are stored inline; 126 means a big-endian 16-bit length follows, and
        // 127 a 64-bit one. For example, 0xFE followed by 0xFF 0xFF gives 65535.
        std::uint64_t n = byte(i + 1) & 0x7F;
        i += 2;
        if (n == 126) {
            n = (std::uint64_t{byte(i)} << 8) | byte(i + 1);
            i += 2;
        } else if (n == 127) {
            n = 0;
            for (int k = 0; k < 8; ++k) n = (n << 8) | byte(i + k);
            i += 8;
        }
        for (int k = 0; k < 4; ++k) f.mask[k] = byte(i + k);
        i += 4;
        // The check compares the remaining size against n, so a huge 64-bit length cannot overflow
        // i + n.
        if (bytes.size() - i < n) throw std::runtime_error("truncated client frame");
        // Payload byte k is XORed with mask byte k mod 4, which undoes the client's masking.
        for (std::uint64_t k = 0; k < n; ++k) f.payload.push_back(static_cast<char>(byte(i + k) ^ f.mask[k % 4]));
        i += n;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace lodra::test
