#pragma once

#include "lodra/common/json/value_types.hpp"
#include "lodra/common/time.hpp"

#include <string>

namespace lodra {

// Answer of the browser sign-in ticket call.
struct BrowserTicketResponse {
    std::string ticket;  // one-time; as secret as the device token while it is valid
    Timestamp expires_at;

    friend bool operator==(const BrowserTicketResponse&, const BrowserTicketResponse&) = default;
};

template <>
struct json::Codec<BrowserTicketResponse> {
    static bool read(Decoder& d, const Value& v, BrowserTicketResponse& out);
    static void write(Writer& w, const BrowserTicketResponse& x);
};

}  // namespace lodra
