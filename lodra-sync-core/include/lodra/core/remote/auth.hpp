#pragma once

// What the client checks in the answers of sign-in: the browser ticket link, the device-code
// flow's start and poll answers, and the limits that the login's ServerInfo announces.

#include "lodra/common/browser_types.hpp"
#include "lodra/common/types.hpp"
#include "lodra/core/error.hpp"
#include "lodra/core/remote/client.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace lodra::remote {

// "{server url}/desktop#ticket={ticket}" when the ticket is 32 bytes of unpadded URL-safe
// Base64 and valid for 1 µs to 65 s from `now`; otherwise the Protocol error
// "invalid or expired browser login ticket".
Result<std::string> ticket_url(const ServerUrl& server, const BrowserTicketResponse& answer, Timestamp now);

// A started device-code flow as kept between polls.
struct DeviceFlow {
    std::string device_code;
    std::string user_code;
    std::string verification_link;      // "{server url}/app/device?code={user_code}"
    std::chrono::microseconds lifetime;  // from the start answer: at most 1 h, 0 when already past
    std::chrono::seconds interval;       // the wished interval limited to 1 to 60 s
};

// Checks a start answer ("device_code" not empty, "user_code" of the form ABCD-1234 in
// ASCII letters and digits); otherwise the Protocol error "malformed device flow answer".
Result<DeviceFlow> device_flow(const ServerUrl& server, const DeviceStartResponse& answer, Timestamp now);

// The login of an approved poll; the Protocol error "approved device flow without login"
// when it lacks one. Only for a poll whose status is Approved.
Result<DeviceLoginResponse> approved_login(DevicePollResponse poll);

// The pending flows: at most four, the oldest dropped when a fifth starts.
class DeviceFlows {
public:
    static constexpr std::size_t max_pending = 4;

    void add(DeviceFlow flow);
    const DeviceFlow* find(std::string_view device_code) const;
    void remove(std::string_view device_code);
    std::size_t size() const noexcept { return flows_.size(); }

private:
    std::deque<DeviceFlow> flows_;  // oldest first
};

// The engine's chunking parameters; the Protocol error "server announced unusable chunk
// parameters: {reason}" when they are unusable.
Result<ChunkParams> engine_chunk_params(const ServerInfo& info);

// A file of `size` bytes may be staged for upload when it is at most `max_file_size`;
// otherwise FILE_TOO_LARGE (413).
Result<void> check_file_size(std::uint64_t size, std::uint64_t max_file_size);

}  // namespace lodra::remote
