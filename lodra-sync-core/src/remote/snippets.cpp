/*
 * For each space that has finished a first sync and is not being removed, snippet_pass pages
 * through the server's snippet index from the space's stored cursor. It hands each non-empty batch
 * to the host and stores the returned position after every page. Each space gets at most
 * kSnippetRequestsPerSpace requests per pass. A Forbidden or NotFound answer skips that space, and
 * SnapshotRequired restarts it from zero. Any other failure ends the whole pass.
 */
#include "lodra/core/remote/snippets.hpp"

namespace asio = boost::asio;

namespace lodra::remote {

asio::awaitable<Result<void>> snippet_pass(ApiClient& api, SnippetHost& host) {
    Result<std::vector<db::spaces::SpaceRow>> spaces = co_await host.spaces();
    if (!spaces) co_return unexpected(std::move(spaces).error());
    for (const auto& space : *spaces) {
        if (space.removing || !space.synced_once) continue;
        // A cursor of zero or below is read as "from the beginning".
        std::uint64_t since = space.snippet_cursor > 0 ? static_cast<std::uint64_t>(space.snippet_cursor) : 0;
        for (int left = kSnippetRequestsPerSpace; left > 0; --left) {
            Result<IndexSnippetsResponse> page = co_await api.index_snippets(space.id, since);
            if (!page) {
                const Error& e = page.error();
                if (e.is_api(ErrorCode::Forbidden) || e.is_api(ErrorCode::NotFound)) break;
                if (!e.is_api(ErrorCode::SnapshotRequired)) co_return unexpected(std::move(page).error());
                // The server wants a fresh start, so the host drops its state for the space and a
                // zero cursor is stored before retrying. The retry still counts against the same
                // request budget.
                host.reset(space.id);
                Result<void> stored = co_await host.store_cursor(space.id, 0);
                if (!stored) co_return stored;
                since = 0;
                continue;
            }
            if (!page->snippets.empty()) {
                Result<void> delivered = co_await host.deliver(space.id, std::move(page->snippets));
                if (!delivered) co_return delivered;
            }
            // A position behind the cursor is never stored: the cursor only moves forward.
            if (page->next_since < since) break;
            since = page->next_since;
            Result<void> stored = co_await host.store_cursor(space.id, since);
            if (!stored) co_return stored;
            // The cursor is already saved, so stopping here loses nothing; the next pass resumes
            // from it.
            if (!page->has_more) break;
        }
    }
    co_return Result<void>();
}

}  // namespace lodra::remote
