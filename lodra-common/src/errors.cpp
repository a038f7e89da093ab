/*
 * Gives the error types their JSON form. ErrorBody and ErrorResponse are read and written through
 * field tables built once at namespace scope, and ErrorCode travels as a text string.
 * ErrorResponse::from_json decodes a whole body with json::decode; that reaches the ErrorResponse
 * codec and, through its "error" key, the ErrorBody and ErrorCode codecs.
 */
#include "lodra/common/errors.hpp"

namespace lodra {
namespace {

const auto kErrorBody = json::record<ErrorBody>("struct ErrorBody", json::field("code", &ErrorBody::code),
                                                json::field("message", &ErrorBody::message),
                                                json::defaulted("details", &ErrorBody::details));
const auto kErrorResponse =
    json::record<ErrorResponse>("struct ErrorResponse", json::field("error", &ErrorResponse::error));

}  // namespace

Expected<ErrorResponse, json::ReadError> ErrorResponse::from_json(std::string_view body) {
    return json::decode<ErrorResponse>(body);
}

bool json::Codec<ErrorCode>::read(Decoder& d, const Value& v, ErrorCode& out) {
    if (!v.is_string()) return d.invalid_type(v, "an error code string");
    // Any string is accepted here. How text with no matching code is mapped is left to
    // error_code_from_text.
    out = error_code_from_text(v.as_string());
    return true;
}

void json::Codec<ErrorCode>::write(Writer& w, ErrorCode code) { w.string(to_string(code)); }

bool json::Codec<ErrorBody>::read(Decoder& d, const Value& v, ErrorBody& out) {
    return kErrorBody.read(d, v, out);
}
void json::Codec<ErrorBody>::write(Writer& w, const ErrorBody& x) { kErrorBody.write(w, x); }

bool json::Codec<ErrorResponse>::read(Decoder& d, const Value& v, ErrorResponse& out) {
    return kErrorResponse.read(d, v, out);
}
void json::Codec<ErrorResponse>::write(Writer& w, const ErrorResponse& x) { kErrorResponse.write(w, x); }

}  // namespace lodra
