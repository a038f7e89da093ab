// Search and index-snippet calls of the API client.
#include "lodra/core/remote/client.hpp"

#include "lodra/common/unicode.hpp"

#include <fmt/format.h>

namespace asio = boost::asio;

namespace lodra::remote {
namespace {

// The limit is counted in code points, not bytes.
constexpr std::size_t kMaxQueryChars = 200;

}  // namespace

// Validates UTF-8, trims white space and checks the length. For "  héllo " the trimmed text is 6
// bytes but counts as 5 characters, so it passes.
Result<std::string> search_query(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) return unexpected(Error::invalid("search query is not valid UTF-8"));
    std::string_view trimmed = unicode::trim_white_space(text);
    // Characters, not bytes: every byte that does not continue a sequence starts one.
    std::size_t chars = 0;
    // For é (0xC3 0xA9), 0xA9 & 0xC0 is 0x80, a continuation byte, so only 0xC3 is counted.
    for (char c : trimmed) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars == 0 || chars > kMaxQueryChars)
        return unexpected(Error::invalid("search query must be 1 to 200 characters"));
    return std::string(trimmed);
}

asio::awaitable<Result<std::vector<SearchHit>>> ApiClient::search(std::string query, std::optional<Uuid> space_id) {
    auto q = search_query(query);
    if (!q) co_return unexpected(std::move(q).error());
    // The page size is fixed at 50, and the query text is percent-encoded before it is appended.
    std::string path = "/search?limit=50&q=";
    percent_encode_into(path, *q);
    if (space_id) path += fmt::format("&space_id={}", *space_id);
    Result<std::vector<SearchHit>> r = co_await json<std::vector<SearchHit>>(http::Method::Get, std::move(path));
    co_return r;
}

asio::awaitable<Result<IndexSnippetsResponse>> ApiClient::index_snippets(Uuid space_id, std::uint64_t since) {
    Result<IndexSnippetsResponse> r = co_await json<IndexSnippetsResponse>(
        http::Method::Get, fmt::format("/search/index-snippets?space_id={}&since={}&limit=1000", space_id, since));
    co_return r;
}

}  // namespace lodra::remote
