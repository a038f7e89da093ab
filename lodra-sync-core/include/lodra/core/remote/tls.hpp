#pragma once

#include "lodra/core/error.hpp"

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace lodra::remote::tls {

namespace testing {
struct ExtraTrust;  // defined only in the test-support library
}

// A TLS client configuration: TLS 1.2 and 1.3, server certificates verified against the
// system trust store with host-name checks, no client certificate, and an ALPN list.
// Immutable and cheap to copy.
class Config {
public:
    const std::vector<std::string>& alpn() const noexcept { return alpn_; }

    // Puts versions, verification, trust and the ALPN list onto an OpenSSL client context
    // (the push channel's stream context). Host-name checks are per connection: callers set
    // the expected name on each SSL object (SSL_set1_host) and SNI for DNS names.
    Result<void> apply(SSL_CTX* ctx) const;
    // Only the trust part (for contexts whose versions and ALPN another layer sets up).
    Result<void> apply_trust(SSL_CTX* ctx) const;
    // Adds the extra trust anchors, if any, to a context that already trusts the system store.
    bool has_extra_trust() const noexcept { return extra_ca_pem_ != nullptr; }
    Result<void> add_extra_trust(SSL_CTX* ctx) const;

private:
    friend Result<Config> client_config();
    friend Config for_http(const Config&);
    friend Config for_websocket(const Config&);
    friend struct testing::ExtraTrust;

    std::vector<std::string> alpn_;
    // Extra trust anchors in PEM; only the test-support library can set them.
    std::shared_ptr<const std::string> extra_ca_pem_;
};

// The base configuration (no ALPN list).
Result<Config> client_config();
// ALPN "h2" then "http/1.1".
Config for_http(const Config& base);
// ALPN "http/1.1" only (the WebSocket handshake is an HTTP/1.1 upgrade).
Config for_websocket(const Config& base);

}  // namespace lodra::remote::tls
