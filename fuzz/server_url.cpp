#include "check.hpp"

#include "lodra/core/remote/client.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the user typed either fails as Invalid or gives an origin that reads back to itself:
// https, or plain http to a loopback host only, and never a path, query, user or blank.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lodra::remote::ServerUrl;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = ServerUrl::parse(text);
    if (!url) {
        LODRA_FUZZ_CHECK(url.error().is(lodra::Error::Kind::Invalid));
        return 0;
    }
    const std::string_view origin = url->url;
    const std::string_view scheme = url->https ? "https://" : "http://";
    LODRA_FUZZ_CHECK(origin.substr(0, scheme.size()) == scheme);
    LODRA_FUZZ_CHECK(origin.find_first_of("/?#@ \t\r\n", scheme.size()) == std::string_view::npos);
    LODRA_FUZZ_CHECK(!url->host.empty() && origin.substr(scheme.size(), url->host.size()) == url->host);
    if (!url->https) {
        const auto secure = ServerUrl::parse(std::string("https://") + url->host);
        LODRA_FUZZ_CHECK(secure.has_value());
    }
    const auto again = ServerUrl::parse(origin);
    LODRA_FUZZ_CHECK(again && *again == *url);
    return 0;
}
