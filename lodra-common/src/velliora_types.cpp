/*
 * Binds VellioraUploader to the JSON codec through one record schema, so reading and writing
 * follow the same two fields.
 */
#include "lodra/common/velliora_types.hpp"

namespace lodra {
namespace {

// An unknown key makes a read fail, and with_array_form also accepts a two-element array in field
// order.
const auto kVellioraUploader =
    json::record<VellioraUploader>("struct VellioraUploader", json::field("email", &VellioraUploader::email),
                                   json::field("name", &VellioraUploader::name))
        .deny_unknown_keys()
        .with_array_form();

}  // namespace

bool json::Codec<VellioraUploader>::read(Decoder& d, const Value& v, VellioraUploader& out) {
    return kVellioraUploader.read(d, v, out);
}
void json::Codec<VellioraUploader>::write(Writer& w, const VellioraUploader& x) { kVellioraUploader.write(w, x); }

}  // namespace lodra
