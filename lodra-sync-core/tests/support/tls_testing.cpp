/*
 * Returns a copy of the configuration that carries the extra CA text as a shared, immutable
 * string.
 */
#include "tls_testing.hpp"

#include <memory>

namespace lodra::remote::tls::testing {

Config ExtraTrust::add(Config config, std::string ca_pem) {
    config.extra_ca_pem_ = std::make_shared<const std::string>(std::move(ca_pem));
    return config;
}

}  // namespace lodra::remote::tls::testing
