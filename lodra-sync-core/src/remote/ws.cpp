// The protocol pieces of the WebSocket client, free of I/O.
#include "lodra/core/remote/ws.hpp"

#include "lodra/common/detail/bytes.hpp"
#include "lodra/common/random.hpp"
#include "lodra/common/unicode.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace lodra::remote::ws {
namespace {

// The WebSocket protocol's fixed GUID, appended to the client key before hashing to form the
// accept value.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Error proto(const char* what) { return Error::protocol(fmt::format("websocket: {}", what)); }

// Strips ASCII whitespace from both ends, for header values after the colon.
std::string_view trim_ws(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The response text as UTF-8 with invalid sequences replaced, for the refusal message.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Sequence length comes from the lead byte: below 0x80 is 1, 0xC2–0xDF is 2, 0xE0–0xEF is
        // 3, and 0xF0–0xF4 is 4. Bytes that can never start a sequence give 0.
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n != 0 && i + n <= s.size() && unicode::is_valid_utf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Each bad byte becomes U+FFFD and scanning resumes at the next byte. For example,
            // "\xC3(" gives U+FFFD followed by "(".
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

// Standard base64 with "=" padding: four characters per started group of three bytes. For example,
// 16 key bytes are five full groups plus one byte, giving 24 characters that end in "==".
std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes are promoted to int before shifting, so the 24-bit group is built without
        // loss.
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (std::size_t rest = bytes.size() - i; rest != 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        // One leftover byte gives two characters and "==". Two leftover bytes give three
        // characters and "=".
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The expected Sec-WebSocket-Accept value is base64 of SHA-1 over key plus GUID. A 20-byte digest
// gives 28 characters.
std::string accept_key(std::string_view key) {
    std::string input;
    input.reserve(key.size() + kGuid.size());
    input.append(key).append(kGuid);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    // SHA-1 is available in every OpenSSL provider configuration we run with; a failure
    // here leaves an empty digest, which no server's answer can match.
    if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) len = 0;
    return base64(std::span(digest.data(), len));
}

Error net(const std::error_code& ec) { return Error::network(fmt::format("websocket: {}", ec.message())); }

Result<void> os_random(std::span<std::uint8_t> out) {
    auto r = random_bytes(std::as_writable_bytes(out));
    if (!r) return unexpected(Error::io(IoError::from_error_code(r.error(), "random source")));
    return {};
}

// The default port (443 with https, 80 without) is left out of the Host header. Any other port is
// appended, so host h on port 8443 with https gives "h:8443".
std::string host_header(std::string_view host, std::uint16_t port, bool https) {
    if (port == (https ? 443 : 80)) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

// key is the base64 client key. The same key is later checked against the server's accept value.
std::string handshake_request(std::string_view path, std::string_view host, std::string_view key) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        path, host, key);
}

// Called before each byte is read, so the block never grows past kMaxHandshake even if the server
// never ends its header.
Result<void> HandshakeReader::check_room() const {
    if (block_.size() >= kMaxHandshake)
        return unexpected(Error::protocol("websocket handshake response too large"));
    return {};
}

bool HandshakeReader::push(char c) {
    block_.push_back(c);
    // True once the last four bytes are CRLF CRLF, the blank line that ends the HTTP header.
    return block_.size() >= 4 && std::string_view(block_).substr(block_.size() - 4) == "\r\n\r\n";
}

Result<void> check_handshake_response(std::string_view block, std::string_view key) {
    // The whole status line goes into the refusal message, so the text is first made valid UTF-8.
    std::string text = lossy_utf8(block);
    std::string_view rest = text;
    auto next_line = [&rest]() {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        // With no CRLF left, the rest is taken as the last line and the loop ends.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        return line;
    };

    std::string_view status_line = next_line();
    std::string_view status;
    // The status is the second space-separated token of the first line. For example, "HTTP/1.1 101
    // Switching Protocols" gives "101".
    if (std::size_t sp = status_line.find(' '); sp != std::string_view::npos) {
        status = status_line.substr(sp + 1);
        status = status.substr(0, status.find(' '));
    }
    if (status != "101")
        return unexpected(Error::network(fmt::format("websocket upgrade refused: {}", status_line)));

    const std::string expected = accept_key(key);
    while (!rest.empty()) {
        std::string_view line = next_line();
        std::size_t colon = line.find(':');
        // Lines without a colon, such as the trailing empty line, are skipped.
        if (colon == std::string_view::npos) continue;
        // The header name matches regardless of case. Any one line whose trimmed value equals the
        // expected key accepts the response; non-matching accept lines are passed over.
        if (detail::ascii_iequals(line.substr(0, colon), "sec-websocket-accept") &&
            trim_ws(line.substr(colon + 1)) == expected)
            return {};
    }
    return unexpected(Error::protocol("websocket handshake: bad Sec-WebSocket-Accept"));
}

std::vector<std::uint8_t> encode_frame(Opcode op, std::span<const std::uint8_t> payload,
                                       std::array<std::uint8_t, 4> mask) {
    std::vector<std::uint8_t> out;
    // 14 is the largest header: two bytes, an eight-byte length and a four-byte mask.
    out.reserve(payload.size() + 14);
    // Every frame is sent final, with the FIN bit set, so nothing is fragmented.
    out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op)));
    const std::uint64_t len = payload.size();
    // The mask bit 0x80 is set in every form, as client frames must be masked. A length of up to
    // 125 goes in the second byte. Up to 0xFFFF, 0xFE (mask plus 126) is followed by two
    // big-endian bytes, so 300 gives 0xFE 0x01 0x2C. Anything larger uses 0xFF (mask plus 127) and
    // eight bytes.
    if (len <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | len));
    } else if (len <= 0xFFFF) {
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    }
    out.insert(out.end(), mask.begin(), mask.end());
    // Payload byte i is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Frame reader

Result<FrameReader::Event> FrameReader::feed(std::span<const std::uint8_t>& in) {
    // feed advances in past what it uses and returns as soon as a frame yields an event, leaving
    // the rest in in for the next call. It returns an empty event once all input is used. Header
    // bytes gather in head_ until head_need_ of them are present, so a header split across reads
    // works.
    while (!in.empty()) {
        if (stage_ != Stage::Payload) {
            std::size_t take = std::min(head_need_ - head_len_, in.size());
            std::memcpy(head_.data() + head_len_, in.data(), take);
            head_len_ += take;
            in = in.subspan(take);
            if (head_len_ < head_need_) break;
            LODRA_TRY(on_header());
            // A zero-length payload has no bytes to wait for. Without this step, an empty frame at
            // the end of the input would stall until more data arrived.
            if (stage_ == Stage::Payload && remaining_ == 0) {
                auto ev = LODRA_TRY(on_payload_done());
                if (!std::holds_alternative<std::monostate>(ev)) return ev;
            }
            continue;
        }
        // Payload bytes go to the text or control buffer according to sink_. Skipped bytes are
        // only counted off.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        auto piece = std::string_view(reinterpret_cast<const char*>(in.data()), take);
        if (sink_ == Sink::Message) partial_.append(piece);
        else if (sink_ == Sink::Control) control_.append(piece);
        in = in.subspan(take);
        remaining_ -= take;
        if (remaining_ == 0) {
            auto ev = LODRA_TRY(on_payload_done());
            if (!std::holds_alternative<std::monostate>(ev)) return ev;
        }
    }
    return Event{};
}

// Called when the current stage's header bytes are complete: the first two bytes, or the
// extended length after them.
Result<void> FrameReader::on_header() {
    if (stage_ == Stage::Header) {
        const std::uint8_t b0 = head_[0];
        const std::uint8_t b1 = head_[1];
        // Checked in discard mode too: a masked frame would put four key bytes before the
        // payload, and skipping them as payload would lose track of the frames.
        if (b0 & 0x70) return unexpected(proto("reserved bits set"));
        if (b1 & 0x80) return unexpected(proto("server frames must not be masked"));
        fin_ = (b0 & 0x80) != 0;
        op_ = static_cast<Opcode>(b0 & 0x0F);
        // The low seven bits give the length directly. 126 means a two-byte length follows, and
        // 127 means an eight-byte length follows.
        const std::uint8_t len7 = b1 & 0x7F;
        head_len_ = 0;
        if (len7 >= 126) {
            stage_ = Stage::Length;
            head_need_ = len7 == 126 ? 2 : 8;
            return {};
        }
        remaining_ = len7;
    } else {
        remaining_ = 0;
        // The extended length is big-endian, so bytes 0x01 0x2C give 300.
        for (std::size_t i = 0; i < head_need_; ++i) remaining_ = (remaining_ << 8) | head_[i];
    }
    head_len_ = 0;
    // Resets for the next frame's two-byte header.
    head_need_ = 2;
    stage_ = Stage::Payload;
    // Cleared on every frame, so each control frame sees only its own payload, even between
    // fragments of a text message.
    control_.clear();

    const bool control = (static_cast<std::uint8_t>(op_) & 0x08) != 0;
    if (discarding_ && !control) {
        // Fragments of a skipped binary message: only their length matters. A new data
        // message cannot start before the skipped one has ended.
        if (op_ != Opcode::Continuation) return unexpected(proto("unexpected opcode"));
        if (remaining_ > kMaxDiscardFrame) return unexpected(proto("message too large"));
        sink_ = Sink::Skip;
        return {};
    }

    // The limit covers the text already gathered plus this frame, so the fragments together stay
    // within kMaxMessage. It is written as a subtraction so a huge 64-bit length cannot overflow
    // the sum.
    if (remaining_ > kMaxMessage - partial_.size()) return unexpected(proto("message too large"));
    // Control frames must be at most 125 bytes and must not be fragmented.
    if (control && (remaining_ > 125 || !fin_)) return unexpected(proto("illegal control frame"));
    switch (op_) {
        case Opcode::Continuation:
            // Continuation is accepted only inside an open text message. Continuations of a
            // skipped binary message are handled by the discard branch above.
            if (!in_text_) return unexpected(proto("unexpected opcode"));
            sink_ = Sink::Message;
            break;
        case Opcode::Text:
            if (in_text_) return unexpected(proto("unexpected opcode"));
            partial_.clear();
            in_text_ = true;
            sink_ = Sink::Message;
            break;
        case Opcode::Binary:
            if (in_text_) return unexpected(proto("unexpected opcode"));
            // Binary payloads are dropped. If the frame is not final, on_payload_done turns on
            // discarding_ so its continuations are dropped too.
            sink_ = Sink::Skip;
            break;
        case Opcode::Close:
        case Opcode::Ping:
        case Opcode::Pong:
            sink_ = Sink::Control;
            break;
        default:
            return unexpected(proto("unexpected opcode"));
    }
    return {};
}

Result<FrameReader::Event> FrameReader::on_payload_done() {
    // Each finished frame returns the reader to waiting for a new two-byte header.
    stage_ = Stage::Header;
    switch (op_) {
        case Opcode::Continuation:
            if (discarding_) {
                // The final continuation ends the skipped binary message, so new data messages may
                // start again.
                if (fin_) discarding_ = false;
                return Event{};
            }
            [[fallthrough]];
        case Opcode::Text: {
            // A non-final text fragment only adds to partial_ and yields no event.
            if (!fin_) return Event{};
            in_text_ = false;
            std::string text = std::move(partial_);
            partial_.clear();
            // UTF-8 is checked on the whole message, not per fragment, because a character may
            // straddle fragments.
            if (!unicode::is_valid_utf8(text)) return unexpected(proto("text frame is not UTF-8"));
            return Event{Text{std::move(text)}};
        }
        case Opcode::Binary:
            if (!fin_) discarding_ = true;
            return Event{};
        case Opcode::Close: {
            CloseFrame c;
            if (control_.size() >= 2) {
                // The close code is the first two payload bytes, big-endian, so 0x03 0xE8 gives
                // 1000. A shorter payload leaves has_code false, and any reason text is dropped.
                c.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                    static_cast<std::uint8_t>(control_[1]));
                c.has_code = true;
            }
            return Event{c};
        }
        case Opcode::Ping:
            return Event{Ping{std::move(control_)}};
        // Pongs are consumed without an event.
        default:  // pong
            return Event{};
    }
}

}  // namespace lodra::remote::ws
