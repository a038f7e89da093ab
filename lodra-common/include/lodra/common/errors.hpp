#pragma once

// The server's error envelope: {"error":{"code":"...","message":"...","details":{...}}}.

#include "lodra/common/error_code.hpp"
#include "lodra/common/expected.hpp"
#include "lodra/common/json/codec.hpp"

#include <string>
#include <string_view>

namespace lodra {

struct ErrorBody {
    ErrorCode code = ErrorCode::Unknown;
    std::string message;  // verbatim
    // Code-specific details; empty when the server sent none. Repeated keys are kept in
    // the tree; readers of details take the last one (json::decode_value, Object::find).
    json::Object details;

    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct ErrorResponse {
    ErrorBody error;

    // Reads an answer body. Fails on a missing "error", "code" or "message", a "code" that
    // is not a string, a "details" that is not an object (null included) and a repeated key.
    static Expected<ErrorResponse, json::ReadError> from_json(std::string_view body);

    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

template <>
struct json::Codec<ErrorCode> {
    // Any string reads: a text that is not a known code (letter case included) is Unknown.
    static bool read(Decoder& d, const Value& v, ErrorCode& out);
    static void write(Writer& w, ErrorCode code);
};

template <>
struct json::Codec<ErrorBody> {
    static bool read(Decoder& d, const Value& v, ErrorBody& out);
    static void write(Writer& w, const ErrorBody& x);
};

template <>
struct json::Codec<ErrorResponse> {
    static bool read(Decoder& d, const Value& v, ErrorResponse& out);
    static void write(Writer& w, const ErrorResponse& x);
};

}  // namespace lodra
