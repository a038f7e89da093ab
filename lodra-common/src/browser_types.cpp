/*
 * Gives BrowserTicketResponse its JSON codec. One schema, built once at static initialisation,
 * maps the keys "ticket" and "expires_at" to the two members, and both read and write delegate to
 * it.
 */
#include "lodra/common/browser_types.hpp"

namespace lodra {
namespace {

const auto kBrowserTicketResponse =
    json::record<BrowserTicketResponse>("struct BrowserTicketResponse",
                                        json::field("ticket", &BrowserTicketResponse::ticket),
                                        json::field("expires_at", &BrowserTicketResponse::expires_at));

}  // namespace

bool json::Codec<BrowserTicketResponse>::read(Decoder& d, const Value& v, BrowserTicketResponse& out) {
    return kBrowserTicketResponse.read(d, v, out);
}
void json::Codec<BrowserTicketResponse>::write(Writer& w, const BrowserTicketResponse& x) {
    kBrowserTicketResponse.write(w, x);
}

}  // namespace lodra
