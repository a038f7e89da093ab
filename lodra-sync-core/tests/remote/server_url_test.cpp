/*
 * Checks the server URL parser against a table of accepted inputs and a table of refused ones, and
 * also checks the case-insensitive prefix helper and how Token copies share their text. Accepted
 * inputs are trimmed of ASCII and Unicode whitespace and of trailing slashes. A missing scheme
 * defaults to https, and the scheme's default port is dropped from the normalised url but still
 * reported in port. Each refused input must fail with one exact Invalid message, so the table pins
 * which check rejects it: scheme, overall shape, host or port, or the loopback rule for plain
 * http.
 */
#include "lodra/core/remote/client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lodra::remote {
namespace {

// One accepted input, paired with the normalised url, host (brackets kept for IPv6), port and
// scheme flag that parse must produce.
struct Accepted {
    std::string input;
    std::string url;
    std::string host;
    std::uint16_t port;
    bool https;
};

TEST(ServerUrl, Accepts) {
    const Accepted cases[] = {
        {"  Host.Example/ ", "https://Host.Example", "Host.Example", 443, true},
        {"\xE2\x80\x83host\xC2\xA0\t", "https://host", "host", 443, true},  // em space, nbsp
        {"HTTPS://host:443", "https://host", "host", 443, true},
        {"https://host:8443", "https://host:8443", "host", 8443, true},
        {"host:8443", "https://host:8443", "host", 8443, true},
        {"https://a-b_c.d///", "https://a-b_c.d", "a-b_c.d", 443, true},
        {"http://localhost:8080", "http://localhost:8080", "localhost", 8080, false},
        {"http://127.0.0.1", "http://127.0.0.1", "127.0.0.1", 80, false},
        {"HTTP://127.45.6.7:80", "http://127.45.6.7", "127.45.6.7", 80, false},
        {"http://[::1]:9000", "http://[::1]:9000", "[::1]", 9000, false},
        {"https://[2001:db8::1]", "https://[2001:db8::1]", "[2001:db8::1]", 443, true},
        {"https://[2001:db8::1]:0", "https://[2001:db8::1]:0", "[2001:db8::1]", 0, true},
    };
    for (const auto& c : cases) {
        auto r = ServerUrl::parse(c.input);
        // ASSERT rather than EXPECT, because the checks below dereference r and must not run on a
        // refused input.
        ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
        EXPECT_EQ(r->url, c.url) << c.input;
        EXPECT_EQ(r->host, c.host) << c.input;
        EXPECT_EQ(r->port, c.port) << c.input;
        EXPECT_EQ(r->https, c.https) << c.input;
    }
}

TEST(ServerUrl, Refuses) {
    const std::string scheme = "server URL must use https";
    const std::string shape = "server URL must be a host name with an optional port";
    const std::string hostport = "invalid host or port in server URL";
    const std::string loopback = "plain http is only allowed for loopback addresses; use https";
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://host", scheme},
        {"wss://host", scheme},
        {"https://host/path", shape},
        {"https://user@host", shape},
        {"https://host?x", shape},
        {"https://host#f", shape},
        {"https://", shape},
        {"   ", shape},
        {"https://ho st", shape},
        {"https://" + std::string(260, 'a'), shape},
        {"https://host:0", hostport},
        {"https://host:65536", hostport},
        {"https://host:", hostport},
        {"https://host:+80", hostport},
        {"https://h\xC3\xA9st", hostport},
        {"https://:443", hostport},
        {"https://[nope]", hostport},
        {"https://[::1]x", hostport},
        {"https://[::1]:x", hostport},
        {"https://[::1", hostport},
        {std::string("https://[::") + '\0' + "\r\nX:y]", hostport},  // inet_pton would stop at the NUL
        {std::string("http://[::1") + '\0' + "]", hostport},
        {"http://LOCALHOST", loopback},
        {"http://192.168.1.10", loopback},
        {"http://128.0.0.1", loopback},
        {"http://[2001:db8::1]", loopback},
    };
    for (const auto& [input, message] : cases) {
        auto r = ServerUrl::parse(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error(), Error::invalid(message)) << input;
    }
}

// The 260-character refusal above comes from a length cap on what follows the scheme: a host of
// 259 characters passes and one more character fails.
TEST(ServerUrl, LengthLimitIsOnTheRest) {
    std::string host(259, 'a');
    EXPECT_TRUE(ServerUrl::parse("https://" + host));
    EXPECT_FALSE(ServerUrl::parse("https://" + host + "a"));
}

// strip_prefix_ci yields the remainder after a case-insensitive match, and nullopt when the input
// is shorter than the prefix or differs in any character.
TEST(ServerUrl, StripPrefixCi) {
    EXPECT_EQ(strip_prefix_ci("HtTpS://x", "https://"), std::optional<std::string_view>("x"));
    EXPECT_EQ(strip_prefix_ci("http", "https://"), std::nullopt);
    EXPECT_EQ(strip_prefix_ci("httpx://", "https://"), std::nullopt);
}

// A copied Token points at the same string, so both expose() calls return one address rather than
// two equal copies.
TEST(Token, CopiesShareTheText) {
    Token a = Token::make("secret");
    Token b = a;
    EXPECT_EQ(&a.expose(), &b.expose());
    EXPECT_EQ(b.expose(), "secret");
}

}  // namespace
}  // namespace lodra::remote
