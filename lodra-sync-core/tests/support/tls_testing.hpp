#pragma once

#include "lodra/core/remote/tls.hpp"

#include <string>

namespace lodra::remote::tls::testing {

// Test builds only: makes a configuration trust one more CA (PEM) besides the system store.
// This library is linked into test binaries alone, so no user setting can reach it.
struct ExtraTrust {
    static Config add(Config config, std::string ca_pem);
};

}  // namespace lodra::remote::tls::testing
