/*
 * Checks the two helpers that turn sign-in answers into links, ticket_url and device_flow, against
 * independent restatements of their acceptance rules. The same JSON text is decoded as both answer
 * types, and each decode that succeeds has its result checked. Time differences are computed in
 * 128 bits, so the expected values hold for any clock reading.
 */
#include "check.hpp"

#include "lodra/common/browser_types.hpp"
#include "lodra/common/json/codec.hpp"
#include "lodra/core/remote/auth.hpp"
#include "lodra/core/remote/client.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The sign-in answers that become links: a browser ticket and a device-code start. The first
// eight input bytes are the clock's "now" (any value, to reach the saturating arithmetic), the
// rest is the answer's JSON. Each check is restated here from its rules and compared.

namespace {

const std::string kServer = "https://files.example";
// 128 bits hold the difference of any two int64 microsecond counts, even INT64_MAX minus
// INT64_MIN, so the expected results never overflow.
__extension__ using Wide = __int128;

bool ticket_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A ticket passes only if it has exactly 43 characters, all from the URL-safe alphabet, with the
// last character taken from the listed set.
bool ticket_form(std::string_view t) {
    if (t.size() != 43 || std::string_view("AEIMQUYcgkosw048").find(t.back()) == std::string_view::npos) return false;
    for (char c : t) {
        if (!ticket_alphabet(c)) return false;
    }
    return true;
}

// A user code has nine characters, with a dash at index 4 and ASCII letters or digits everywhere
// else, as in ABCD-1234.
bool user_code_form(std::string_view code) {
    if (code.size() != 9 || code[4] != '-') return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (i != 4 && !alnum) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lodra;
    // Inputs of fewer than eight bytes cannot supply the clock value, so they are skipped.
    if (size < 8) return 0;
    std::int64_t raw_now;
    // memcpy reads the eight bytes in host byte order with no alignment requirement.
    std::memcpy(&raw_now, data, 8);
    const Timestamp now(raw_now);
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    // static, so the server origin is parsed once per process and reused for every input.
    static const auto server = *remote::ServerUrl::parse(kServer);

    if (const auto ticket = json::decode<BrowserTicketResponse>(text)) {
        const Wide left = Wide(ticket->expires_at.micros()) - Wide(raw_now);
        // A ticket must expire between 1 µs and 65 s after now. With now at 0, expires_at
        // 65'000'000 is taken and 65'000'001 is refused.
        const bool accept = ticket_form(ticket->ticket) && left >= 1 && left <= 65'000'000;
        const auto link = remote::ticket_url(server, *ticket, now);
        LODRA_FUZZ_CHECK(link.has_value() == accept);
        if (link) {
            LODRA_FUZZ_CHECK(*link == kServer + "/desktop#ticket=" + ticket->ticket);
        } else {
            LODRA_FUZZ_CHECK(link.error() == Error::protocol("invalid or expired browser login ticket"));
        }
    }

    if (const auto start = json::decode<DeviceStartResponse>(text)) {
        const auto flow = remote::device_flow(server, *start, now);
        // Expiry plays no part in accepting a device start; only the device code and the user code
        // form decide it.
        const bool accept = !start->device_code.empty() && user_code_form(start->user_code);
        LODRA_FUZZ_CHECK(flow.has_value() == accept);
        if (flow) {
            Wide left = Wide(start->expires_at.micros()) - Wide(raw_now);
            // The expected lifetime is the remaining time clamped to 0 through 3'600'000'000 µs.
            // An already-expired start gives 0, and a start two hours out gives one hour.
            left = left < 0 ? 0 : left > 3'600'000'000 ? 3'600'000'000 : left;
            LODRA_FUZZ_CHECK(flow->lifetime.count() == static_cast<std::int64_t>(left));
            // The polling interval must land between 1 and 60, whatever the server sent.
            LODRA_FUZZ_CHECK(flow->interval.count() >= 1 && flow->interval.count() <= 60);
            LODRA_FUZZ_CHECK(flow->verification_link == kServer + "/app/device?code=" + start->user_code);
        }
    }
    return 0;
}
