// HTTP/2 over TLS against Debian's nghttpd with a CA made for this test.
#include "lodra/core/remote/http.hpp"

#include "../support/io_thread.hpp"
#include "../support/process.hpp"
#include "../support/tls_testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace lodra::remote {
namespace {

namespace asio = boost::asio;
using testing::IoThread;
using testing::TempDir;

// Every certificate step runs this fixed openssl binary.
const char* kOpenssl = "/usr/bin/openssl";

// Returns the first nghttpd location that exists, or an empty string, which SetUp treats as not
// installed.
std::string nghttpd_path() {
    for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
void make_certificates(const TempDir& dir, const std::string& ca_name) {
    // Three openssl runs in order: a self-signed CA with CA constraints, a key and CSR for the
    // server, then the CA signs the CSR. ASSERT_EQ inside this void helper returns only from the
    // helper, so the caller carries on after a failure.
    auto f = [&](const char* n) { return dir.file(n); };
    ASSERT_EQ(testing::run_program({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f("ca.key"),
                                    "-out", f(ca_name.c_str()), "-days", "2", "-subj", "/CN=Lodra Test CA",
                                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"}),
              0);
    ASSERT_EQ(testing::run_program({kOpenssl, "req", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f("server.key"),
                                    "-out", f("server.csr"), "-subj", "/CN=127.0.0.1"}),
              0);
    testing::write_file(f("ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(testing::run_program({kOpenssl, "x509", "-req", "-in", f("server.csr"), "-CA",
                                    f(ca_name.c_str()), "-CAkey", f("ca.key"), "-CAcreateserial",
                                    "-out", f("server.pem"), "-days", "2", "-extfile", f("ext.cnf")}),
              0);
}

class TlsEndToEnd : public ::testing::Test {
protected:
    // nghttpd serves the www directory over TLS with the signed server certificate. No request is
    // made until the chosen port accepts connections.
    void SetUp() override {
        if (nghttpd_path().empty()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
        make_certificates(dir_, "ca.pem");
        std::filesystem::create_directory(dir_.file("www"));
        testing::write_file(dir_.file("www/hello.txt"), "hello over h2\n");
        port_ = testing::free_port();
        pid_ = testing::start_program({nghttpd_path(), "-a", "127.0.0.1", "-d", dir_.file("www"),
                                       std::to_string(port_), dir_.file("server.key"),
                                       dir_.file("server.pem")});
        ASSERT_TRUE(testing::wait_for_port(port_));
    }
    void TearDown() override { testing::kill_program(pid_); }

    // Creates a fresh client for each call with the given trust, sends one GET for hello.txt on
    // the io thread, and reads the body with read_some until an empty piece marks its end. Any
    // send or read error is returned as it is.
    Result<std::pair<http::Response, std::string>> get(const tls::Config& tls) {
        http::Options o;
        o.user_agent = "orvanta-sync-core/0.1.7";
        o.tls = tls::for_http(tls);
        auto client = http::Client::create(io_.executor(), o);
        EXPECT_TRUE(client);
        auto url = fmt::format("https://127.0.0.1:{}/hello.txt", port_);
        // The lambda captures nothing and takes the client and url as parameters. Coroutine
        // parameters are stored in the coroutine frame, while captures would die with the
        // temporary lambda.
        return io_.run([](std::shared_ptr<http::Client> c, std::string url)
                           -> asio::awaitable<Result<std::pair<http::Response, std::string>>> {
            http::Request req;
            req.url = url;
            auto resp = co_await c->send(std::move(req));
            if (!resp) co_return unexpected(resp.error());
            std::string body;
            for (;;) {
                auto piece = co_await resp->read_some();
                if (!piece) co_return unexpected(piece.error());
                if (piece->empty()) break;
                body += *piece;
            }
            co_return std::pair<http::Response, std::string>(std::move(*resp), std::move(body));
        }(*client, url));
    }

    TempDir dir_;
    IoThread io_;
    unsigned short port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(TlsEndToEnd, NegotiatesHttp2WithATrustedCertificate) {
    auto base = tls::client_config();
    ASSERT_TRUE(base);
    auto trusted = tls::testing::ExtraTrust::add(*base, testing::read_file(dir_.file("ca.pem")));
    auto r = get(trusted);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->first.status(), 200);
    // A version of "2" shows that HTTP/2 was negotiated over TLS, not HTTP/1.1.
    EXPECT_EQ(r->first.version(), "2");
    EXPECT_EQ(r->second, "hello over h2\n");
}

TEST_F(TlsEndToEnd, RefusesACertificateFromAnUnknownCa) {
    auto base = tls::client_config();
    ASSERT_TRUE(base);
    auto r = get(*base);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Network)) << r.error().to_string();
    // The text is curl's code text, never the URL.
    EXPECT_EQ(r.error().to_string().find("127.0.0.1"), std::string::npos);

    // Trusting another CA does not help either.
    TempDir other;
    // This second CA has the same subject name but a new key, so it cannot verify the server
    // certificate.
    make_certificates(other, "ca.pem");
    auto wrong = tls::testing::ExtraTrust::add(*base, testing::read_file(other.file("ca.pem")));
    EXPECT_FALSE(get(wrong));
}

}  // namespace
}  // namespace lodra::remote
