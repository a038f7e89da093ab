/*
 * Holds content-addressed chunks in memory and serves the check, upload and download routes over
 * them, alongside test methods that seed chunks, issue download grants and queue faults. The route
 * handlers and the ChunkStore methods share State through a shared_ptr, and one mutex guards the
 * chunk map, the grants, the fault queues and the clock. Each upload or download request takes the
 * next queued fault of its kind, if any, after authentication and hash parsing; refusal kinds
 * answer at once, while the others shape a successful download.
 */
#include "lodra/devserver/chunks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "lodra/common/json/codec.hpp"
#include "lodra/common/types.hpp"

namespace lodra::devserver {

struct ChunkStore::State {
    explicit State(const Model& m) : model(m) {}

    struct Grant {
        std::set<ChunkHash> hashes;
        std::chrono::steady_clock::time_point expires;
    };

    const Model& model;
    mutable std::mutex mutex;
    std::unordered_map<ChunkHash, std::shared_ptr<const std::string>> chunks;  // guarded by mutex
    std::map<std::string, Grant> grants;                                        // guarded by mutex
    std::deque<ChunkFault> get_faults;                                          // guarded by mutex
    std::deque<ChunkFault> put_faults;                                          // guarded by mutex
    // Replaceable by set_clock so tests can expire grants without waiting.
    Clock clock = [] { return std::chrono::steady_clock::now(); };              // guarded by mutex

    // Takes the mutex itself, so callers must not already hold it: std::mutex is not recursive.
    std::optional<ChunkFault> next_fault(std::deque<ChunkFault>& q) {
        std::lock_guard lock(mutex);
        if (q.empty()) return std::nullopt;
        ChunkFault f = q.front();
        q.pop_front();
        return f;
    }

    Response check(const Request& req);
    Response put(const Request& req);
    Response get(const Request& req);
};

namespace {

// The refusal a fault stands for, or none for faults that shape a successful answer.
std::optional<Response> refusal(const ChunkFault& f) {
    // Cut and IgnoreRange yield none here; get() applies them to the chunk it sends.
    switch (f.kind) {
        case ChunkFault::Kind::Unavailable:
            return Response::error(503, "CHUNK_UNAVAILABLE", "chunk storage is busy");
        case ChunkFault::Kind::RateLimited:
            return std::move(Response::error(429, "RATE_LIMITED", "slow down").retry_after(f.seconds));
        case ChunkFault::Kind::GrantInvalid:
            return Response::error(403, "CHUNK_GRANT_INVALID", "the chunk grant is not valid");
        case ChunkFault::Kind::Cut:
        case ChunkFault::Kind::IgnoreRange:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ChunkHash> hash_param(const Request& req) {
    auto text = req.param("hash");
    if (!text) return std::nullopt;
    auto h = ChunkHash::from_str(*text);
    if (!h) return std::nullopt;
    return *h;
}

Response bad_hash() { return Response::error(400, "VALIDATION_ERROR", "not a chunk hash"); }

}  // namespace

Response ChunkStore::State::check(const Request& req) {
    auto who = model.authenticate(req);
    if (auto* refused = std::get_if<Response>(&who)) return *refused;
    auto body = json::decode<ChunkCheckRequest>(req.body);
    if (!body) return Response::error(400, "VALIDATION_ERROR", body.error().to_string());
    // More than kMaxCheck hashes is refused before any lookup.
    if (body->hashes.size() > kMaxCheck) {
        return Response::error(400, "VALIDATION_ERROR", fmt::format("at most {} hashes per check", kMaxCheck));
    }
    ChunkCheckResponse out;
    {
        std::lock_guard lock(mutex);
        // missing follows request order, and a hash listed twice is reported twice when absent.
        for (const auto& h : body->hashes) {
            if (!chunks.contains(h)) out.missing.push_back(h);
        }
    }
    return Response::json(200, json::encode(out).value());
}

Response ChunkStore::State::put(const Request& req) {
    auto who = model.authenticate(req);
    if (auto* refused = std::get_if<Response>(&who)) return *refused;
    auto hash = hash_param(req);
    if (!hash) return bad_hash();
    // Taken before the size and hash checks, so a queued fault is used up even by an upload that
    // would be refused anyway.
    if (auto f = next_fault(put_faults)) {
        if (auto r = refusal(*f)) return *r;
    }
    // body_kept is false when the body exceeded the route's keep limit, set to kMaxChunk in
    // install, so an oversized upload is refused without its bytes being stored.
    if (req.body_size == 0 || req.body_size > kMaxChunk || !req.body_kept) {
        return Response::error(400, "VALIDATION_ERROR", "chunk size must be 1 byte to 8 MiB");
    }
    if (ChunkHash::of(req.body) != *hash) {
        return Response::error(400, "CHUNK_HASH_MISMATCH", "the chunk's bytes do not match its hash",
                               {{"expected", hash->to_string()}});
    }
    std::lock_guard lock(mutex);
    // An existing chunk keeps its stored bytes: 201 for a new chunk, 200 for one already present.
    auto [it, added] = chunks.try_emplace(*hash);
    if (added) it->second = std::make_shared<const std::string>(req.body);
    return Response::empty(added ? 201 : 200);
}

Response ChunkStore::State::get(const Request& req) {
    auto who = model.authenticate(req);
    if (auto* refused = std::get_if<Response>(&who)) return *refused;
    auto hash = hash_param(req);
    if (!hash) return bad_hash();
    // Consumed before the grant check, so a download refused for its grant still uses up the
    // fault.
    auto fault = next_fault(get_faults);
    if (fault) {
        if (auto r = refusal(*fault)) return *r;
    }
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard lock(mutex);
        auto grant_text = req.header("X-Chunk-Grant");
        auto g = grant_text ? grants.find(*grant_text) : grants.end();
        // The grant must exist, be unexpired by the current clock and list this hash; this comes
        // before the existence check, so an absent chunk with a bad grant gets 403, not 404.
        if (g == grants.end() || clock() >= g->second.expires || !g->second.hashes.contains(*hash)) {
            return Response::error(403, "CHUNK_GRANT_INVALID", "the chunk grant is not valid");
        }
        auto it = chunks.find(*hash);
        if (it == chunks.end()) return Response::error(404, "NOT_FOUND", "no such chunk");
        // Only the shared pointer is copied under the lock; the bytes are sent after it is
        // released.
        bytes = it->second;
    }
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.shared = std::move(bytes);
    // IgnoreRange turns off range handling for this one answer.
    r.ranges = !(fault && fault->kind == ChunkFault::Kind::IgnoreRange);
    if (fault && fault->kind == ChunkFault::Kind::Cut) r.cut(fault->bytes);
    return r;
}

ChunkStore::ChunkStore(const Model& model) : state_(std::make_shared<State>(model)) {}

void ChunkStore::install(Router& router) {
    auto s = state_;
    router.route("POST", "/api/v1/chunks/check", [s](const Request& req) { return s->check(req); });
    router.route("PUT", "/api/v1/chunks/{hash}", [s](const Request& req) { return s->put(req); });
    router.route("GET", "/api/v1/chunks/{hash}", [s](const Request& req) { return s->get(req); });
    // Bodies above the largest chunk are only counted, and refused.
    router.keep_limit("PUT", "/api/v1/chunks/{hash}", kMaxChunk);
}

// Seeds a chunk directly, without auth or size checks; an already stored hash keeps its first
// bytes.
ChunkHash ChunkStore::put(std::string bytes) {
    ChunkHash h = ChunkHash::of(bytes);
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(state_->mutex);
    state_->chunks.try_emplace(h, std::move(shared));
    return h;
}

bool ChunkStore::has(const ChunkHash& hash) const {
    std::lock_guard lock(state_->mutex);
    return state_->chunks.contains(hash);
}

std::shared_ptr<const std::string> ChunkStore::get(const ChunkHash& hash) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->chunks.find(hash);
    return it == state_->chunks.end() ? nullptr : it->second;
}

void ChunkStore::erase(const ChunkHash& hash) {
    std::lock_guard lock(state_->mutex);
    state_->chunks.erase(hash);
}

std::size_t ChunkStore::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->chunks.size();
}

std::string ChunkStore::issue_grant(std::vector<ChunkHash> hashes, std::chrono::seconds ttl) {
    std::string text = random_token();
    std::lock_guard lock(state_->mutex);
    // Expiry is the current clock plus ttl; get() compares against whichever clock is set at that
    // time.
    state_->grants[text] = State::Grant{{hashes.begin(), hashes.end()}, state_->clock() + ttl};
    return text;
}

// Existing grants stop working at once; stored chunks stay.
void ChunkStore::revoke_grants() {
    std::lock_guard lock(state_->mutex);
    state_->grants.clear();
}

void ChunkStore::set_clock(Clock clock) {
    std::lock_guard lock(state_->mutex);
    state_->clock = std::move(clock);
}

// Queued faults apply to later requests in order, one per request of that kind.
void ChunkStore::fault_next_get(ChunkFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->get_faults.push_back(fault);
}

void ChunkStore::fault_next_put(ChunkFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->put_faults.push_back(fault);
}

}  // namespace lodra::devserver
