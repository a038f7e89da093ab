/*
 * Serves the storage endpoints (usage, trash, purge, old-version clean-up, search and per-space
 * index snippet feeds) from in-memory data held in one shared State. install points every
 * registered path at a single handler. That handler authenticates through the Model, takes the
 * State mutex and dispatches in route on path and method. Seeding methods such as add_trash and
 * set_now change the same data under the same mutex. Destructive POSTs are checked against figures
 * a GET preview reports: the client echoes them back, and any disagreement with the current data
 * gives 409 CONFIRMATION_MISMATCH.
 */
#include "lodra/devserver/storage.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lodra/common/json/codec.hpp"
#include "lodra/devserver/replies.hpp"

namespace lodra::devserver {
namespace {

// Microseconds in a day; turns retention_days into a cut-off and sets retention_cleanup_after one
// day past now.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Returns -1 for anything that is not a hex digit, which query_param treats as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded value of the first query parameter with this name; none when absent or
// malformed.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    // Consumes one &-separated item per round. An item without '=' still matches on its whole text
    // and decodes to an empty string, so "?limit" gives "".
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = item.find('=');
        // Exact comparison on the undecoded key: "limits=3" does not match "limit".
        if (item.substr(0, eq) != name) continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                // '+' decodes to a space, as in form encoding.
                out += raw[i] == '+' ? ' ' : raw[i];
                continue;
            }
            // An escape needs two characters after '%': "a%4" gives none, while "%41" decodes to
            // 'A' (4*16+1 = 65).
            if (i + 2 >= raw.size()) return std::nullopt;
            int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Only the first item with this name counts; a later duplicate is never read, even when
        // the first one was malformed.
        return out;
    }
    return std::nullopt;
}

// None when the parameter is absent, empty, malformed, has trailing characters such as "12x",
// carries a sign, or overflows 64 bits, since from_chars must consume the whole text.
std::optional<std::uint64_t> query_u64(std::string_view query, std::string_view name) {
    auto text = query_param(query, name);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
    return v;
}

Response invalid(std::string message) { return Response::error(400, "VALIDATION_ERROR", std::move(message)); }
// 409 sent when a confirmed request no longer matches the data its preview described.
Response mismatch() {
    return Response::error(409, "CONFIRMATION_MISMATCH", "the confirmation does not match the current state");
}

template <class T>
Response json_answer(unsigned status, const T& record) {
    return Response::json(status, json::encode(record).value());
}

// Lowers only A to Z and keeps the length, so offsets found in the lowered text are valid in the
// original; other bytes match only exactly.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Holds all mutable data of the API. It is owned by a shared_ptr that the installed handler
// copies, so it lives as long as any router keeps that handler.
struct StorageApi::State {
    explicit State(const Model& m) : model(m) {}

    struct OldVersion {
        Timestamp created_at;
        std::uint64_t bytes;
    };
    // A search candidate: its node, the body text that is matched and snippeted, and the score
    // used for ordering.
    struct Searchable {
        Node node;
        std::string text;
        double score;
    };
    // One space's snippet feed. floor is the lowest non-zero since still served; access starts as
    // Allowed, so a feed created only by add_snippet is readable.
    struct Feed {
        std::vector<IndexSnippet> entries;
        Access access = Access::Allowed;
        std::uint64_t floor = 0;
    };

    // Held by reference, so the Model must outlive this State.
    const Model& model;
    mutable std::mutex mutex;
    // Everything below is guarded by mutex.
    Timestamp now = Timestamp::now();
    std::optional<PersonalLodraUsage> usage;
    std::vector<TrashItem> trash;
    std::uint64_t trash_generation = 0;  // bumped by every change of the trash
    // A purge preview's token maps to the trash_generation it was taken at and its figures;
    // entries are dropped only by a successful purge_all.
    std::map<std::string, std::pair<std::uint64_t, TrashPurgePreview>> selections;  // token -> generation
    std::vector<OldVersion> versions;
    std::vector<Searchable> searchable;
    std::map<Uuid, Feed> feeds;
    // Incremented and returned by each restore; nothing else changes it.
    std::uint64_t changelog_seq = 0;
    Replies replies;

    // The old versions a clean-up of this mode and retention removes.
    std::vector<OldVersion*> cleanup_selection(VersionCleanupMode mode, std::optional<std::uint32_t> days) {
        // days must hold a value for OlderThan, which callers validate first. OlderThan picks
        // versions created strictly before now minus days: with now at day 10 and days 3, a
        // version from exactly day 7 is kept. The pointers go stale on any change to versions, so
        // use them within the same locked call.
        std::vector<OldVersion*> out;
        for (auto& v : versions) {
            if (mode == VersionCleanupMode::All ||
                v.created_at.micros() < now.micros() - static_cast<std::int64_t>(*days) * kMicrosPerDay)
                out.push_back(&v);
        }
        return out;
    }

    Response route(const Request& req);
    Response trash_page(const Request& req);
    Response restore(const Request& req);
    Response purge_one(const Request& req);
    Response purge_preview();
    Response purge_all(const Request& req);
    Response cleanup_preview(const Request& req);
    Response cleanup(const Request& req);
    Response search(const Request& req);
    Response snippets(const Request& req);
};

Response StorageApi::State::trash_page(const Request& req) {
    // Defaults to 200 items per page; 0 or more than 1000 is refused.
    auto limit = query_u64(req.query, "limit").value_or(200);
    if (limit == 0 || limit > 1000) return invalid("limit must be 1 to 1000");
    std::uint64_t start = 0;
    // The page token is the decimal index of the first item to return. A token that is present but
    // empty or not a number is refused; one equal to the size gives an empty page.
    if (query_param(req.query, "page_token")) {
        auto n = query_u64(req.query, "page_token");
        if (!n || *n > trash.size()) return invalid("unknown page token");
        start = *n;
    }
    TrashListResponse page;
    for (std::uint64_t i = start; i < trash.size() && page.items.size() < limit; ++i) page.items.push_back(trash[i]);
    // A next token is given only while items remain: with 5 items, limit 2 and token "2", items 2
    // and 3 come back with next token "4".
    if (start + page.items.size() < trash.size()) page.next_page_token = std::to_string(start + page.items.size());
    return json_answer(200, page);
}

Response StorageApi::State::restore(const Request& req) {
    return replies.once(req, [&] {
        // An unparsable id leaves id empty, the loop never runs, and the answer is 404.
        auto id = Uuid::parse(req.param("node_id").value_or(""));
        for (auto it = trash.begin(); id && it != trash.end(); ++it) {
            if (it->node.id != *id) continue;
            // The answer carries a copy of the node taken before the entry is erased, with
            // deletion cleared, updated_at set to now and a fresh changelog_seq.
            NodeMutationResponse out{it->node, ++changelog_seq};
            out.node.deleted_at.reset();
            out.node.updated_at = now;
            // The loop returns right after the erase and never touches the invalidated iterator.
            trash.erase(it);
            // Any change to the trash bumps the generation, so every purge preview taken before it
            // stops matching.
            ++trash_generation;
            return json_answer(200, out);
        }
        return Response::error(404, "NOT_FOUND", "no such trash entry");
    });
}

Response StorageApi::State::purge_one(const Request& req) {
    return replies.once(req, [&] {
        auto id = Uuid::parse(req.param("node_id").value_or(""));
        for (auto it = trash.begin(); id && it != trash.end(); ++it) {
            if (it->node.id != *id) continue;
            // Removes the entry outright; like restore it bumps the generation so earlier purge
            // previews go stale.
            trash.erase(it);
            ++trash_generation;
            return Response::empty(204);
        }
        return Response::error(404, "NOT_FOUND", "no such trash entry");
    });
}

// Counts what purging the whole trash would remove and records it under a new selection token
// bound to the current generation; nothing but selections changes.
Response StorageApi::State::purge_preview() {
    TrashPurgePreview p;
    p.previewed_at = now;
    p.items = trash.size();
    for (const auto& t : trash) {
        // Each entry counts itself plus its descendants, and one version only when it has a
        // current version: two entries with descendant_count 3 and 0, one with a version, give
        // nodes 5 and versions 1.
        p.nodes += 1 + t.descendant_count;
        p.versions += t.node.current_version_id ? 1 : 0;
        p.logical_bytes += t.logical_bytes;
    }
    // One chunk reference is counted per version.
    p.chunk_references = p.versions;
    p.selection_token = random_token();
    selections[p.selection_token] = {trash_generation, p};
    return json_answer(200, p);
}

Response StorageApi::State::purge_all(const Request& req) {
    return replies.once(req, [&] {
        auto body = json::decode<TrashPurgeRequest>(req.body);
        if (!body) return invalid(body.error().to_string());
        auto sel = selections.find(body->selection_token);
        // Every echoed field must equal the stored preview and the generation must be unchanged,
        // so a trash change after the preview gives 409 even when the counts happen to match
        // again.
        if (body->confirmation != kTrashPurgeConfirmation || sel == selections.end() ||
            sel->second.first != trash_generation || body->previewed_at != sel->second.second.previewed_at ||
            body->expected_items != sel->second.second.items ||
            body->expected_logical_bytes != sel->second.second.logical_bytes) {
            return mismatch();
        }
        // released_logical_bytes starts at zero and gets the sum of every entry's bytes before the
        // trash is emptied.
        TrashPurgeResult out{trash.size(), 0};
        for (const auto& t : trash) out.released_logical_bytes += t.logical_bytes;
        trash.clear();
        ++trash_generation;
        // All tokens are dropped, so none can confirm a second purge.
        selections.clear();
        return json_answer(200, out);
    });
}

Response StorageApi::State::cleanup_preview(const Request& req) {
    auto mode_text = query_param(req.query, "mode");
    auto days = query_u64(req.query, "retention_days");
    VersionCleanupMode mode;
    // mode=all is accepted only when retention_days is absent altogether, even as an empty value;
    // older_than needs a number from 1 to 3650.
    if (mode_text == "all" && !query_param(req.query, "retention_days")) {
        mode = VersionCleanupMode::All;
    } else if (mode_text == "older_than" && days && *days >= 1 && *days <= 3650) {
        mode = VersionCleanupMode::OlderThan;
    } else {
        return invalid("mode must be all, or older_than with retention_days from 1 to 3650");
    }
    VersionCleanupPreview p;
    p.mode = mode;
    // The range check above makes the narrowing to 32 bits lossless; for all, days is empty.
    if (days) p.retention_days = static_cast<std::uint32_t>(*days);
    p.previewed_at = now;
    // effective_retention_days reports 0 for mode all.
    p.effective_retention_days = p.retention_days.value_or(0);
    // No token is stored; cleanup recomputes this selection and compares the client's figures
    // against it.
    for (const auto* v : cleanup_selection(mode, p.retention_days)) {
        ++p.versions;
        p.logical_bytes += v->bytes;
    }
    return json_answer(200, p);
}

Response StorageApi::State::cleanup(const Request& req) {
    return replies.once(req, [&] {
        auto body = json::decode<VersionCleanupRequest>(req.body);
        if (!body) return invalid(body.error().to_string());
        const bool older = body->mode == VersionCleanupMode::OlderThan;
        // retention_days must be present exactly for older_than and then lie in 1 to 3650.
        if (older != body->retention_days.has_value() ||
            (older && (*body->retention_days < 1 || *body->retention_days > 3650))) {
            return invalid("mode and retention_days do not fit");
        }
        // The selection is recomputed against the current now, so versions added or aged past the
        // cut-off since the preview change the counts and yield 409.
        auto selected = cleanup_selection(body->mode, body->retention_days);
        std::uint64_t bytes = 0;
        for (const auto* v : selected) bytes += v->bytes;
        // A previewed_at later than now is refused; an earlier one is accepted at any age.
        if (body->confirmation != kVersionCleanupConfirmation || body->expected_versions != selected.size() ||
            body->expected_logical_bytes != bytes || body->previewed_at > now) {
            return mismatch();
        }
        // Removes by address exactly the entries selected and counted above.
        std::erase_if(versions, [&](const OldVersion& v) {
            for (const auto* s : selected) {
                if (s == &v) return true;
            }
            return false;
        });
        VersionCleanupResult out{body->mode, body->retention_days, selected.size(), bytes, std::nullopt};
        // Only for older_than does the answer name a time, one day past now.
        if (older) out.retention_cleanup_after = Timestamp(now.micros() + kMicrosPerDay);
        return json_answer(200, out);
    });
}

Response StorageApi::State::search(const Request& req) {
    auto q = query_param(req.query, "q");
    // q must be present and non-empty; limit defaults to 50 and has no upper bound, and 0 returns
    // no hits.
    if (!q || q->empty()) return invalid("q is required");
    auto limit = query_u64(req.query, "limit").value_or(50);
    std::optional<Uuid> space;
    // space_id, when given, must parse as a UUID and restricts hits to that space.
    if (auto s = query_param(req.query, "space_id")) {
        space = Uuid::parse(*s);
        if (!space) return invalid("space_id is not a UUID");
    }
    const std::string needle = lower_ascii(*q);
    std::vector<SearchHit> hits;
    for (const auto& s : searchable) {
        // The cap is applied while scanning in seeding order, before the sort, so it keeps the
        // first matches seeded rather than the highest scores.
        if (hits.size() >= limit) break;
        if (space && s.node.space_id != *space) continue;
        const bool in_name = lower_ascii(s.node.name).find(needle) != std::string::npos;
        const auto at = lower_ascii(s.text).find(needle);
        if (!in_name && at == std::string::npos) continue;
        std::optional<std::string> snippet;
        // The snippet comes only from a text match: up to 80 characters of the original text
        // starting at the match; a name-only hit has none.
        if (at != std::string::npos) snippet = s.text.substr(at, std::min<std::size_t>(s.text.size() - at, 80));
        hits.push_back({s.node, s.score, snippet});
    }
    // Highest score first; stable_sort keeps seeding order among equal scores.
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    return json_answer(200, hits);
}

Response StorageApi::State::snippets(const Request& req) {
    // A missing space_id parses as an empty string and is refused along with the other checks
    // below.
    auto space = Uuid::parse(query_param(req.query, "space_id").value_or(""));
    auto since = query_u64(req.query, "since");
    auto limit = query_u64(req.query, "limit").value_or(1000);
    // since is required but may be 0; limit defaults to 1000 and 0 is refused.
    if (!space || !since || limit == 0) return invalid("space_id and since are required");
    auto it = feeds.find(*space);
    // An unknown space and one marked NotFound look the same to the caller.
    if (it == feeds.end() || it->second.access == Access::NotFound)
        return Response::error(404, "NOT_FOUND", "no such space");
    const Feed& feed = it->second;
    if (feed.access == Access::Forbidden) return Response::error(403, "FORBIDDEN", "no access to this space");
    // since 0 always starts from the beginning; a non-zero since below the floor means entries it
    // needs were compacted away, while since equal to the floor is served.
    if (*since > 0 && *since < feed.floor) return Response::error(409, "SNAPSHOT_REQUIRED", "the feed was compacted");
    IndexSnippetsResponse page;
    // next_since stays at since when nothing newer exists, and otherwise is the seq of the last
    // entry returned.
    page.next_since = *since;
    for (const auto& e : feed.entries) {
        if (e.seq <= *since) continue;
        // has_more is set only when another newer entry really exists: with seqs 1 to 5, since 2
        // and limit 2, seqs 3 and 4 come back with next_since 4 and has_more true.
        if (page.snippets.size() == limit) {
            page.has_more = true;
            break;
        }
        page.snippets.push_back(e);
        page.next_since = e.seq;
    }
    return json_answer(200, page);
}

Response StorageApi::State::route(const Request& req) {
    // Authentication runs before the mutex is taken, and a refusal is returned unchanged.
    auto who = model.authenticate(req);
    if (auto* refused = std::get_if<Response>(&who)) return *refused;
    const auto& user = std::get<Model::User>(who);
    std::lock_guard lock(mutex);
    const std::string& p = req.path;
    if (p == "/api/v1/users/me/usage") {
        // A usage seeded with set_usage is returned verbatim; otherwise one is built for the
        // caller.
        PersonalLodraUsage u = usage.value_or(PersonalLodraUsage{});
        if (!usage) {
            // A user id that is not a UUID falls back to a default-constructed Uuid.
            u.user_id = Uuid::parse(user.id).value_or(Uuid());
            u.email = user.email;
            u.display_name = user.email;
            for (const auto& t : trash) u.trash_bytes += t.logical_bytes;
            for (const auto& v : versions) u.version_bytes += v.bytes;
            // current_bytes keeps its default, so used_bytes adds versions and trash to it.
            u.used_bytes = u.current_bytes + u.version_bytes + u.trash_bytes;
        }
        return json_answer(200, u);
    }
    if (p == "/api/v1/users/me/trash") return trash_page(req);
    if (p == "/api/v1/users/me/trash/purge-all") return req.method == "GET" ? purge_preview() : purge_all(req);
    if (p == "/api/v1/users/me/version-cleanup") return req.method == "GET" ? cleanup_preview(req) : cleanup(req);
    if (p == "/api/v1/search") return search(req);
    if (p == "/api/v1/search/index-snippets") return snippets(req);
    // Every other registered path is trash/{node_id}, where only POST and DELETE are installed, so
    // non-POST means DELETE.
    return req.method == "POST" ? restore(req) : purge_one(req);
}

StorageApi::StorageApi(const Model& model) : state_(std::make_shared<State>(model)) {}

// Every route shares one handler holding a copy of the shared_ptr to State; route tells the
// endpoints apart.
void StorageApi::install(Router& router) {
    auto s = state_;
    Handler h = [s](const Request& req) { return s->route(req); };
    router.route("GET", "/api/v1/users/me/usage", h);
    router.route("GET", "/api/v1/users/me/trash", h);
    router.route("GET", "/api/v1/users/me/trash/purge-all", h);
    router.route("POST", "/api/v1/users/me/trash/purge-all", h);
    router.route("POST", "/api/v1/users/me/trash/{node_id}", h);
    router.route("DELETE", "/api/v1/users/me/trash/{node_id}", h);
    router.route("GET", "/api/v1/users/me/version-cleanup", h);
    router.route("POST", "/api/v1/users/me/version-cleanup", h);
    router.route("GET", "/api/v1/search", h);
    router.route("GET", "/api/v1/search/index-snippets", h);
}

void StorageApi::set_now(Timestamp now) {
    std::lock_guard lock(state_->mutex);
    state_->now = now;
}

void StorageApi::set_usage(PersonalLodraUsage usage) {
    std::lock_guard lock(state_->mutex);
    state_->usage = std::move(usage);
}

// Bumps the generation like every trash change, so outstanding purge previews stop matching.
void StorageApi::add_trash(TrashItem item) {
    std::lock_guard lock(state_->mutex);
    state_->trash.push_back(std::move(item));
    ++state_->trash_generation;
}

std::vector<TrashItem> StorageApi::trash() const {
    std::lock_guard lock(state_->mutex);
    return state_->trash;
}

void StorageApi::add_old_version(Timestamp created_at, std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->versions.push_back({created_at, bytes});
}

std::size_t StorageApi::old_versions() const {
    std::lock_guard lock(state_->mutex);
    return state_->versions.size();
}

void StorageApi::add_searchable(Node node, std::string text, double score) {
    std::lock_guard lock(state_->mutex);
    state_->searchable.push_back({std::move(node), std::move(text), score});
}

void StorageApi::add_snippet(const Uuid& space_id, const Uuid& node_id, std::string summary, bool deleted) {
    std::lock_guard lock(state_->mutex);
    // Creates the space's feed on first use; seqs start at 1 and run one past the last entry.
    auto& entries = state_->feeds[space_id].entries;
    const std::uint64_t seq = entries.empty() ? 1 : entries.back().seq + 1;
    entries.push_back({node_id, seq, std::move(summary), deleted});
}

void StorageApi::set_space_access(const Uuid& space_id, Access access) {
    std::lock_guard lock(state_->mutex);
    state_->feeds[space_id].access = access;
}

// A non-zero since below this floor is answered with 409 SNAPSHOT_REQUIRED.
void StorageApi::set_snippet_floor(const Uuid& space_id, std::uint64_t floor) {
    std::lock_guard lock(state_->mutex);
    state_->feeds[space_id].floor = floor;
}

}  // namespace lodra::devserver
