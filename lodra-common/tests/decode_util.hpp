#pragma once

#include "lodra/common/json/codec.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lodra::testing {

// The decoded value; a failure is reported and gives T{}.
template <class T>
T read(std::string_view text) {
    auto r = json::decode<T>(text);
    if (!r) {
        ADD_FAILURE() << r.error().to_string() << " in " << text;
        return T{};
    }
    return *std::move(r);
}

}  // namespace lodra::testing
