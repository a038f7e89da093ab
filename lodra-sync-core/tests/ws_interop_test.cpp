// The WebSocket client against an independent RFC 6455 server (python3-websockets), plain
// and over TLS with a throwaway CA.
#include "lodra/core/remote/ws.hpp"
#include "coro_run.hpp"
#include "process_support.hpp"
#include "support/process.hpp"
#include "support/tls_testing.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>

namespace lodra::remote::ws {
namespace {
namespace asio = boost::asio;

// Accepts one client: auth message, a ping message and its pong, a ping frame, a fragmented
// message, then a close with 4401. Prints its port, then one JSON line per connection.
constexpr const char* kServer = R"PY(
import asyncio, json, ssl, sys, websockets

mode = sys.argv[1]
seen = {}

def on_sni(sslobj, name, ctx):
    seen["sni"] = name

async def handler(ws, path=None):
    out = {"path": ws.path, "host": ws.request_headers.get("Host"),
           "headers": sorted(k.lower() for k in ws.request_headers.keys()),
           "extensions": ws.request_headers.get("Sec-WebSocket-Extensions")}
    out["auth"] = await ws.recv()
    await ws.send('{"type":"auth_ok"}')
    await ws.send('{"type":"ping"}')
    out["pong"] = await ws.recv()
    waiter = await ws.ping(b"abc")
    await ws.send(["frag", "mented"])
    await asyncio.wait_for(waiter, 20)
    out["ping_answered"] = True
    sslobj = ws.transport.get_extra_info("ssl_object")
    if sslobj is not None:
        out["alpn"] = sslobj.selected_alpn_protocol()
        out["sni"] = seen.get("sni")
    await ws.close(code=4401, reason="unauthorized")
    out["close_code"] = ws.close_code
    print(json.dumps(out), flush=True)

async def main():
    ctx = None
    if mode == "tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        ctx.set_alpn_protocols(["http/1.1"])
        ctx.sni_callback = on_sni
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, ping_interval=None,
                                compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

using test::run;

// The push channel's TLS configuration as the API client builds it.
tls::Config websocket_tls() {
    auto base = tls::client_config();
    EXPECT_TRUE(base);
    // tls::for_websocket derives the push-channel settings from the general client configuration.
    return tls::for_websocket(*base);
}

// The client side of the exchange; returns what went wrong, empty when all went as expected.
asio::awaitable<std::string> exchange(ServerUrl server, tls::Config tls) {
    // The steps follow the Python handler in order: auth, then auth_ok, a ping message answered
    // with a pong message, the fragmented message and finally the server's close.
    const std::string path = "/api/v1/events";
    auto opened = co_await WebSocket::connect(server, tls, path);
    if (!opened) co_return opened.error().to_string();
    WebSocket ws = std::move(*opened);
    auto sent = co_await ws.send_text(R"({"type":"auth","token":"secret-token"})");
    if (!sent) co_return sent.error().to_string();
    // "fragmented" is sent as the two frames "frag" and "mented", so receiving it whole shows the
    // client joins fragments; the server's ping frame never shows up here because the client
    // answers it while waiting, which the server records as ping_answered.
    const std::vector<std::string> want = {R"({"type":"auth_ok"})", R"({"type":"ping"})", "fragmented"};
    for (const auto& w : want) {
        auto in = co_await ws.next();
        if (!in) co_return in.error().to_string();
        auto* text = std::get_if<Text>(&*in);
        if (!text || text->text != w) co_return "unexpected message instead of " + w;
        if (w == R"({"type":"ping"})") {
            auto ponged = co_await ws.send_text(R"({"type":"pong"})");
            if (!ponged) co_return ponged.error().to_string();
        }
    }
    auto in = co_await ws.next();
    if (!in) co_return in.error().to_string();
    auto* close = std::get_if<Close>(&*in);
    // Any other event, or a close with a different code, is reported as a failure string.
    if (!close || close->code != 4401) co_return "expected close 4401";
    // Closing after the server's close completes the closing handshake from the client side.
    co_await ws.close();
    co_return std::string{};
}

// Checks the server's JSON record of one connection: the path, the Host header, exactly five
// request header names (so no extension such as compression was offered), each message and the
// close code.
void expect_server_saw_exchange(const boost::json::object& o, const std::string& host) {
    EXPECT_EQ(o.at("path").as_string(), "/api/v1/events");
    EXPECT_EQ(o.at("host").as_string(), host);
    EXPECT_EQ(boost::json::serialize(o.at("headers")),
              R"(["connection","host","sec-websocket-key","sec-websocket-version","upgrade"])");
    EXPECT_EQ(o.at("auth").as_string(), R"({"type":"auth","token":"secret-token"})");
    EXPECT_EQ(o.at("pong").as_string(), R"({"type":"pong"})");
    EXPECT_TRUE(o.at("ping_answered").as_bool());
    EXPECT_EQ(o.at("close_code").as_int64(), 4401);
}

// Runs the Python server in plain mode from a temporary file; its first output line is the
// kernel-chosen port, and its second line, read after the exchange, is the JSON record.
TEST(WsInterop, PlainExchangeWithIndependentServer) {
    testing::TempDir dir;
    testing::write_file(dir.file("server.py"), kServer);
    test::Child server({"/usr/bin/python3", dir.file("server.py"), "plain"});
    // The test treats an empty first line as the server failing to start.
    const std::string port = server.read_line();
    ASSERT_FALSE(port.empty()) << "python3-websockets server did not start";

    auto url = ServerUrl::parse("http://127.0.0.1:" + port);
    ASSERT_TRUE(url);
    EXPECT_EQ(run(exchange(*url, websocket_tls())), "");
    auto seen = boost::json::parse(server.read_line()).as_object();
    // Host keeps the port here, because it is not the default port for plain connections.
    expect_server_saw_exchange(seen, "127.0.0.1:" + port);
}

class WsInteropTls : public ::testing::Test {
protected:
    // Builds a throwaway set of certificates with the openssl command line: a self-signed P-256 CA
    // valid for two days, a key and signing request for CN=localhost, and a certificate signed by
    // that CA; it then starts the Python server in TLS mode with that certificate.
    void SetUp() override {
        const std::string d = dir.path();
        const std::string ossl = "/usr/bin/openssl";
        auto key = [&](const std::string& name) {
            return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                            "-keyout", d + "/" + name + ".key"};
        };
        std::vector<std::string> ca = {ossl, "req", "-x509", "-days", "2", "-subj", "/CN=lodra test CA",
                                       "-out", d + "/ca.pem"};
        auto k = key("ca");
        // The key options are inserted right after "req", so the openssl subcommand still comes
        // first.
        ca.insert(ca.begin() + 2, k.begin(), k.end());
        ASSERT_EQ(testing::run_program(ca), 0);
        std::vector<std::string> csr = {ossl, "req", "-subj", "/CN=localhost", "-out", d + "/srv.csr"};
        k = key("srv");
        csr.insert(csr.begin() + 2, k.begin(), k.end());
        ASSERT_EQ(testing::run_program(csr), 0);
        // The only subject alternative name is DNS:localhost and no IP address is listed, which
        // the mismatch test relies on.
        testing::write_file(dir.file("ext.cnf"), "subjectAltName=DNS:localhost\n");
        ASSERT_EQ(testing::run_program({ossl, "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem",
                                     "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-out",
                                     d + "/srv.pem", "-extfile", d + "/ext.cnf"}),
                  0);
        testing::write_file(dir.file("server.py"), kServer);
        server.emplace(std::vector<std::string>{"/usr/bin/python3", dir.file("server.py"), "tls", d + "/srv.pem",
                                                d + "/srv.key"});
        const std::string p = server->read_line();
        ASSERT_FALSE(p.empty()) << "python3-websockets server did not start";
        // The TLS server also binds port 0, so its port is known only from its first output line.
        port = static_cast<std::uint16_t>(std::stoi(p));
    }

    // The production configuration plus the throwaway CA.
    tls::Config trusting_tls() {
        // Adds the throwaway CA on top of the production WebSocket settings, so everything else
        // stays as in production.
        return tls::testing::ExtraTrust::add(websocket_tls(), testing::read_file(dir.file("ca.pem")));
    }
    // A server at `host` on the test server's port.
    ServerUrl at(std::string host) const { return ServerUrl{"", std::move(host), port, true}; }

    // dir is declared before server, so server's destructor runs before the directory and its
    // certificate files are removed.
    testing::TempDir dir;
    std::optional<test::Child> server;
    // Stays zero until SetUp reads the server's port.
    std::uint16_t port = 0;
};

// With the CA trusted, the exchange must succeed, and the server must report ALPN http/1.1 and the
// SNI name localhost, which shows the client sent both.
TEST_F(WsInteropTls, VerifiedExchangeWithAlpnAndSni) {
    EXPECT_EQ(run(exchange(at("localhost"), trusting_tls())), "");
    auto seen = boost::json::parse(server->read_line()).as_object();
    expect_server_saw_exchange(seen, "localhost:" + std::to_string(port));
    EXPECT_EQ(seen.at("alpn").as_string(), "http/1.1");
    EXPECT_EQ(seen.at("sni").as_string(), "localhost");
}

TEST_F(WsInteropTls, RefusesUntrustedOrMismatchedCertificates) {
    // The system trust store does not hold the throwaway CA.
    auto untrusted = run(exchange(at("localhost"), websocket_tls()));
    // rfind with position 0 checks that the error text starts with the network TLS prefix,
    // whatever detail follows it.
    EXPECT_EQ(untrusted.rfind("network: websocket tls: ", 0), 0u) << untrusted;
    // Trusted CA, but the certificate names only "localhost".
    auto mismatched = run(exchange(at("127.0.0.1"), trusting_tls()));
    EXPECT_EQ(mismatched.rfind("network: websocket tls: ", 0), 0u) << mismatched;
}

// Each host breaks DNS name rules with a leading hyphen, an empty label or a space, and the
// connection must be refused as invalid input rather than as a network error.
TEST(WsConnect, RefusesHostsThatAreNoTlsServerName) {
    for (const char* host : {"-bad.example", "a..b", "under score.example"}) {
        auto r = run(exchange(ServerUrl{"", host, 443, true}, websocket_tls()));
        EXPECT_EQ(r, "invalid input: invalid TLS server name") << host;
    }
}

}  // namespace
}  // namespace lodra::remote::ws
