#include "lodra/core/remote/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

namespace lodra::remote {
namespace {

constexpr std::string_view kOnlyHost = "server URL must be a host name with an optional port";
constexpr std::string_view kBadHostPort = "invalid host or port in server URL";

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    // Covers the ASCII controls from tab to carriage return, space, NEL, no-break space, and the
    // wider Unicode spaces and line and paragraph separators.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i]; returns its length, 0 when the bytes are not UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4, and any other pattern gives 0. For é (0xC3 0xA9), 0xC3 >> 5 is 6, so n is
    // 2 and c becomes (0x03 << 6) | 0x29 = 0xE9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb >> 6) != 0x2) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    out = c;
    return n;
}

// Trimming at either end stops at the first code point that is not white space or whose bytes do
// not decode, so invalid UTF-8 is left in place rather than cut.
std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        std::size_t n = decode_at(s, begin, c);
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2) --start;
        char32_t c = 0;
        // The decoded length must reach exactly end, otherwise the bytes stepped over were not one
        // whole code point.
        if (decode_at(s, start, c) != end - start || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Only plain digits are accepted, so signs and spaces are refused. Leading zeros pass ("0443"
// gives 443), "65536" overflows the 16-bit type and is refused, and "0" is returned for the caller
// to judge.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return port;
}

bool is_ipv6(std::string_view s) {
    // inet_pton stops at a NUL, so "[::\0\r\nX:y]" would pass as "[::]" and its bytes
    // would reach the Host header.
    if (s.find('\0') != std::string_view::npos) return false;
    std::string z(s);
    in6_addr a{};
    return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

bool is_loopback(std::string_view host) {
    if (host == "localhost") return true;
    std::string_view bare = host;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    std::string z(bare);
    in_addr v4{};
    if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, z.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(text[i]) != lower(prefix[i])) return std::nullopt;
    }
    return text.substr(prefix.size());
}

Result<ServerUrl> ServerUrl::parse(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    bool https = true;
    if (auto r = strip_prefix_ci(rest, "https://")) {
        rest = *r;
    } else if (auto r2 = strip_prefix_ci(rest, "http://")) {
        rest = *r2;
        https = false;
    } else if (rest.find("://") != std::string_view::npos) {
        return unexpected(Error::invalid("server URL must use https"));
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // After trailing slashes are dropped, so "example.org/" becomes "example.org", any path,
    // query, fragment, user info or space is refused, as is a remainder of 260 bytes or more.
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos || rest.size() >= 260)
        return unexpected(Error::invalid(std::string(kOnlyHost)));

    const std::uint16_t default_port = https ? 443 : 80;
    std::string_view host;
    std::uint16_t port = default_port;
    std::size_t close = rest.find(']');
    // The bracketed form applies only when the text opens with '[' and contains ']'. For
    // "[::1]:8443" the host is "[::1]" with its brackets and the port is 8443; a '[' with no ']'
    // falls to the name branch and fails the character check.
    if (rest.front() == '[' && close != std::string_view::npos) {
        if (!is_ipv6(rest.substr(1, close - 1))) return unexpected(Error::invalid(std::string(kBadHostPort)));
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            auto p = after.front() == ':' ? parse_port(after.substr(1)) : std::nullopt;
            if (!p) return unexpected(Error::invalid(std::string(kBadHostPort)));
            port = *p;  // the bracketed form accepts port 0
        }
    } else {
        host = rest;
        // The last colon splits off the port, so "example.org:8080" gives host "example.org" and
        // port 8080; a bare "::1" leaves host ":", which the character check refuses.
        if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
            auto p = parse_port(rest.substr(colon + 1));
            if (!p) return unexpected(Error::invalid(std::string(kBadHostPort)));
            port = *p;
            host = rest.substr(0, colon);
        }
        if (host.empty() || port == 0 || !std::all_of(host.begin(), host.end(), is_host_char))
            return unexpected(Error::invalid(std::string(kBadHostPort)));
    }

    // host still carries its brackets here; is_loopback removes them before it parses.
    if (!https && !is_loopback(host))
        return unexpected(Error::invalid("plain http is only allowed for loopback addresses; use https"));

    ServerUrl out;
    const char* scheme = https ? "https" : "http";
    out.url = port == default_port ? fmt::format("{}://{}", scheme, host)
                                   : fmt::format("{}://{}:{}", scheme, host, port);
    out.host = std::string(host);
    out.port = port;
    out.https = https;
    return out;
}

}  // namespace lodra::remote
