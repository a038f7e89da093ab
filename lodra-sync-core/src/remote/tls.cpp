/*
 * Prepares OpenSSL client contexts with TLS 1.2 to 1.3 only, the platform's default trust store
 * plus optional extra PEM certificates, peer verification, and an ALPN list. Config::apply runs
 * these steps in order on a caller's SSL_CTX. client_config tries them once on a throwaway context
 * and returns the config only if every step succeeds. for_http and for_websocket copy a base
 * config and set the ALPN list for each transport.
 */
#include "lodra/core/remote/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace lodra::remote::tls {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so stale errors cannot
// show up in a later message.
std::string last_ssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Result<void> set_versions(SSL_CTX* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return unexpected(Error::network("tls: " + last_ssl_error()));
    return {};
}

}  // namespace

Result<void> Config::apply_trust(SSL_CTX* ctx) const {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return unexpected(Error::network("tls: platform verifier: " + last_ssl_error()));
    // With no callback, the handshake fails whenever chain verification fails.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return add_extra_trust(ctx);
}

Result<void> Config::add_extra_trust(SSL_CTX* ctx) const {
    if (extra_ca_pem_) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(extra_ca_pem_->data(), static_cast<int>(extra_ca_pem_->size())), BIO_free);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        bool any = false;
        // Reads every certificate in the PEM text in turn. The store keeps its own reference, so
        // the parsed certificate is freed here.
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);  // a duplicate is not an error
            X509_free(cert);
            any = true;
        }
        ERR_clear_error();  // the loop ends on an expected "no start line"
        // Configured extra trust that holds no readable certificate is an error rather than adding
        // nothing.
        if (!any) return unexpected(Error::network("tls: platform verifier: no certificate in extra trust"));
    }
    return {};
}

Result<void> Config::apply(SSL_CTX* ctx) const {
    LODRA_TRY(set_versions(ctx));
    LODRA_TRY(apply_trust(ctx));
    if (!alpn_.empty()) {
        // ALPN wire format puts a one-byte length before each name. For example, {"h2",
        // "http/1.1"} becomes "\x02h2\x08http/1.1".
        std::string wire;
        for (const auto& p : alpn_) {
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        // Unlike most OpenSSL calls, this one returns 0 on success.
        if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0)
            return unexpected(Error::network("tls: " + last_ssl_error()));
    }
    return {};
}

Result<Config> client_config() {
    // Check once that the library's default provider gives a client context with our settings.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return unexpected(Error::network("tls: " + last_ssl_error()));
    Config config;
    LODRA_TRY(config.apply(ctx.get()));
    // The test context is freed here; callers apply the returned Config to each context they
    // create.
    return config;
}

Config for_http(const Config& base) {
    Config c = base;
    c.alpn_ = {"h2", "http/1.1"};
    return c;
}

Config for_websocket(const Config& base) {
    Config c = base;
    c.alpn_ = {"http/1.1"};
    return c;
}

}  // namespace lodra::remote::tls
