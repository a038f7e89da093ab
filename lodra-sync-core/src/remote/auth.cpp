/*
 * Checks the server's answers to the two login flows. A browser ticket must have the expected
 * shape and a short remaining lifetime. A device flow must carry a well-formed user code, and its
 * lifetime and poll interval are clamped. DeviceFlows holds a bounded list of pending device flows
 * keyed by device code.
 */
#include "lodra/core/remote/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace lodra::remote {
namespace {

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// a - b in microseconds, saturated to the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t d = 0;
    if (!__builtin_sub_overflow(a, b, &d)) return d;
    // Overflow means the true difference is out of range: subtracting a negative b overflowed
    // upward, so the result is the maximum, and otherwise it is the minimum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool ticket_form(std::string_view t) {
    // 32 bytes take 43 characters; the last one carries 2 bits and 4 zero bits.
    constexpr std::string_view last = "AEIMQUYcgkosw048";
    if (t.size() != 43 || last.find(t.back()) == std::string_view::npos) return false;
    // Every character must be a letter, digit, dash or underscore.
    return std::all_of(t.begin(), t.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool user_code_form(std::string_view code) {
    // Accepts the shape ABCD-1234: nine characters, a dash at index 4, and letters or digits
    // elsewhere.
    if (code.size() != 9 || code[4] != '-') return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i != 4 && !ascii_alnum(code[i])) return false;
    }
    return true;
}

}  // namespace

Result<std::string> ticket_url(const ServerUrl& server, const BrowserTicketResponse& answer, Timestamp now) {
    constexpr std::int64_t max_validity = 65'000'000;
    const std::int64_t left = saturating_sub(answer.expires_at.micros(), now.micros());
    // The ticket must expire between 1 microsecond and 65 seconds (65,000,000 microseconds) from
    // now; an expired ticket or a longer lifetime is refused.
    if (!ticket_form(answer.ticket) || left < 1 || left > max_validity) {
        return unexpected(Error::protocol("invalid or expired browser login ticket"));
    }
    return fmt::format("{}/desktop#ticket={}", server.url, answer.ticket);
}

Result<DeviceFlow> device_flow(const ServerUrl& server, const DeviceStartResponse& answer, Timestamp now) {
    if (answer.device_code.empty() || !user_code_form(answer.user_code)) {
        return unexpected(Error::protocol("malformed device flow answer"));
    }
    constexpr std::int64_t max_lifetime = 3'600'000'000;
    // The remaining lifetime is clamped to between 0 and one hour, so an expiry in the past gives
    // 0 rather than a negative duration.
    const std::int64_t left = std::clamp<std::int64_t>(saturating_sub(answer.expires_at.micros(), now.micros()), 0,
                                                       max_lifetime);
    // An interval of 0 becomes 1 second, and 300 becomes 60.
    const std::uint32_t interval = std::clamp<std::uint32_t>(answer.interval_seconds, 1, 60);
    return DeviceFlow{answer.device_code, answer.user_code,
                      fmt::format("{}/app/device?code={}", server.url, answer.user_code),
                      std::chrono::microseconds(left), std::chrono::seconds(interval)};
}

Result<DeviceLoginResponse> approved_login(DevicePollResponse poll) {
    if (!poll.login) return unexpected(Error::protocol("approved device flow without login"));
    return std::move(*poll.login);
}

void DeviceFlows::add(DeviceFlow flow) {
    // Removing the same device code first means adding it again replaces the old entry and moves
    // it to the back; the oldest entries at the front are then dropped once more than max_pending
    // are held.
    remove(flow.device_code);
    flows_.push_back(std::move(flow));
    while (flows_.size() > max_pending) flows_.pop_front();
}

const DeviceFlow* DeviceFlows::find(std::string_view device_code) const {
    for (const auto& f : flows_) {
        if (f.device_code == device_code) return &f;
    }
    return nullptr;
}

void DeviceFlows::remove(std::string_view device_code) {
    std::erase_if(flows_, [&](const DeviceFlow& f) { return f.device_code == device_code; });
}

Result<ChunkParams> engine_chunk_params(const ServerInfo& info) {
    auto p = chunk_params(info);
    if (!p) return unexpected(Error::protocol(std::move(p).error()));
    return *p;
}

Result<void> check_file_size(std::uint64_t size, std::uint64_t max_file_size) {
    // A size equal to the limit is accepted.
    if (size > max_file_size) return unexpected(Error::file_too_large(size, max_file_size));
    return {};
}

}  // namespace lodra::remote
