#pragma once

#include "lodra/common/json/codec.hpp"

#include <string>

namespace lodra {

// Who uploaded a file received through an upload portal. The one record that refuses keys
// it does not declare.
struct VellioraUploader {
    std::string email;
    std::string name;

    friend bool operator==(const VellioraUploader&, const VellioraUploader&) = default;
};

template <>
struct json::Codec<VellioraUploader> {
    static bool read(Decoder& d, const Value& v, VellioraUploader& out);
    static void write(Writer& w, const VellioraUploader& x);
};

}  // namespace lodra
