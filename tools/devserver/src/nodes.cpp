/*
 * Serves the node HTTP endpoints: fetch, create, commit a new file version, rename or move, delete
 * and restore. Each route is wrapped so the caller is authenticated and the `{id}` parsed before
 * the handler runs under State's single mutex, and the mutating routes also pass through
 * `replies.once`. Node records live in Api and are read and changed through its node, permission,
 * child, apply and seq calls, while State holds each node's version history, the legal holds, the
 * file size limit and the optional quota. File content is accepted only when its manifest tiles
 * the declared size exactly and every chunk is already in ChunkStore. The setters take the same
 * mutex as the handlers.
 */
#include "lodra/devserver/nodes.hpp"

#include <map>
#include <mutex>
#include <set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "lodra/common/ids.hpp"
#include "lodra/common/json/codec.hpp"
#include "lodra/devserver/replies.hpp"

namespace lodra::devserver {
namespace {

// 16 << 20 is 16 MiB, the largest single manifest entry accepted.
constexpr std::uint32_t kMaxChunk = 16u << 20;

template <class T>
Response json_answer(unsigned status, const T& record) {
    return Response::json(status, json::encode(record).value());
}

// `record` as the details object of an error answer.
template <class T>
boost::json::object details(const T& record) {
    // The record is encoded to text and parsed back so it can be attached to an error answer;
    // as_object requires the encoding to be a JSON object.
    return boost::json::parse(json::encode(record).value()).as_object();
}

Response not_found(std::string_view what) { return Response::error(404, "NOT_FOUND", fmt::format("no such {}", what)); }
Response invalid(std::string message) { return Response::error(400, "VALIDATION_ERROR", std::move(message)); }

}  // namespace

// Shared through a shared_ptr by NodeRoutes and every installed route, and holding references, so
// the Model, Api and ChunkStore passed in must outlive the routes.
struct NodeRoutes::State {
    State(const Model& m, Api& a, ChunkStore& c) : model(m), api(a), chunks(c) {}

    const Model& model;
    Api& api;
    ChunkStore& chunks;

    mutable std::mutex mutex;
    // All guarded by mutex.
    std::map<Uuid, std::vector<Version>> versions;  // by node, oldest first
    Replies replies;
    std::set<Uuid> holds;
    // 1 << 40 bytes, that is 1 TiB, until set_max_file_size changes it.
    std::uint64_t max_file_size = 1ull << 40;
    // Empty means no quota is enforced.
    std::optional<std::uint64_t> quota;

    // Counts only the newest version of each node, including nodes that were deleted; a node with
    // versions of 10 and 30 bytes adds 30.
    std::uint64_t stored_bytes() const {
        std::uint64_t sum = 0;
        for (const auto& [id, vs] : versions) {
            if (!vs.empty()) sum += vs.back().size_bytes;
        }
        return sum;
    }

    // The refusal of content that cannot become a version, or none.
    std::optional<Response> check_content(std::uint64_t size, const std::vector<ChunkManifestEntry>& manifest,
                                          std::uint64_t replaced) {
        // Checks run in order size limit, manifest shape, chunk presence, quota, and the first
        // failure is the answer.
        if (size > max_file_size) {
            return Response::error(413, "FILE_TOO_LARGE",
                                   fmt::format("the server accepts files up to {} bytes", max_file_size));
        }
        std::uint64_t at = 0;
        for (const auto& e : manifest) {
            // Entries must follow in offset order with no gap or overlap, each of 1 to kMaxChunk
            // bytes; for size 10, entries (0,4),(4,6) pass while (0,4),(5,5) fail at the second.
            // An empty manifest passes only for size 0.
            if (e.offset != at || e.size == 0 || e.size > kMaxChunk) return invalid("the manifest is not contiguous");
            at += e.size;
        }
        if (at != size) return invalid("the manifest does not add up to the size");
        boost::json::array missing;
        // `seen` lists each missing hash once even when the manifest repeats it.
        std::set<ChunkHash> seen;
        for (const auto& e : manifest) {
            if (seen.insert(e.hash).second && !chunks.has(e.hash)) missing.emplace_back(e.hash.to_string());
        }
        if (!missing.empty()) {
            boost::json::object d;
            d["missing"] = std::move(missing);
            return Response::error(400, "VALIDATION_ERROR", "chunks are missing", std::move(d));
        }
        // `replaced` is the size of the version being superseded, so a commit is charged only for
        // the difference: stored 100, quota 120, a 30-byte file replaced by 45 bytes gives 115 and
        // is accepted. Create passes 0.
        if (quota && stored_bytes() - replaced + size > *quota)
            return Response::error(507, "QUOTA_EXCEEDED", "storage is full");
        return std::nullopt;
    }

    // The live node the caller may change, or the refusal.
    std::variant<Node, Response> writable(const std::string& user_id, const Uuid& id, bool live = true) {
        // live = false lets restore reach a deleted node; all other callers refuse deleted nodes
        // as not found.
        auto n = api.node(id);
        if (!n || (live && n->deleted_at)) return not_found("node");
        auto perm = api.permission(user_id, n->space_id);
        // No permission answers 404 like a missing node, so callers without access cannot tell the
        // two apart.
        if (!perm) return not_found("node");
        if (*perm != Permission::Write) return Response::error(403, "READ_ONLY_SPACE", "this space is read-only");
        // The hold is checked after permission, so a caller without write access gets 404 or 403,
        // never 423.
        if (holds.contains(id)) return Response::error(423, "LEGAL_HOLD", "the node is under a legal hold");
        return *n;
    }

    // A live folder of the space to put a child into, or the refusal.
    std::optional<Response> check_parent(const Uuid& space_id, const Uuid& parent_id, std::string_view name) {
        auto parent = api.node(parent_id);
        // The parent must be a live folder of the node's own space; a parent in another space is
        // reported as not found.
        if (!parent || parent->deleted_at || parent->kind != NodeKind::Folder || parent->space_id != space_id)
            return not_found("parent folder");
        if (name.empty() || name.find('/') != std::string_view::npos) return invalid("not a valid name");
        // `taken` is whatever api.child finds under that name and goes into the 409 details.
        if (auto taken = api.child(parent_id, name)) {
            return Response::error(409, "NAME_TAKEN", "the name is taken", details(NameTakenDetails{*taken}));
        }
        return std::nullopt;
    }

    Version new_version(const Uuid& node_id, std::uint64_t size, const ChunkHash& hash,
                        std::vector<ChunkManifestEntry> manifest) {
        // operator[] creates the empty history on a node's first version.
        auto& vs = versions[node_id];
        Version v;
        v.id = ids::new_id();
        v.node_id = node_id;
        // Sequence numbers count per node from 1: the third version of a node gets seq 3,
        // independent of the random version id.
        v.seq = vs.empty() ? 1 : vs.back().seq + 1;
        v.size_bytes = size;
        v.content_hash = hash;
        v.created_at = Timestamp::now();
        v.manifest = std::move(manifest);
        vs.push_back(v);
        return v;
    }

    Response get(const std::string& user, const Uuid& id);
    Response create(const std::string& user, const Request& req);
    Response commit(const std::string& user, const Uuid& id, const Request& req);
    Response update(const std::string& user, const Uuid& id, const Request& req);
    Response remove(const std::string& user, const Uuid& id);
    Response restore(const std::string& user, const Uuid& id);
};

Response NodeRoutes::State::get(const std::string& user, const Uuid& id) {
    auto n = api.node(id);
    // Any permission level suffices, and deleted nodes are still returned; only a missing node or
    // no permission gives 404.
    if (!n || !api.permission(user, n->space_id)) return not_found("node");
    NodeDetail d;
    d.node = *n;
    auto vs = versions.find(id);
    if (vs != versions.end() && !vs->second.empty()) {
        d.version = vs->second.back();
        std::vector<ChunkHash> hashes;
        // Every version in `versions` is built by new_version, which always sets the manifest, so
        // the dereference finds a value.
        for (const auto& e : *d.version->manifest) hashes.push_back(e.hash);
        // The grant is issued for the chunk hashes of the newest version, in manifest order and
        // with repeats kept.
        d.chunk_grant = chunks.issue_grant(std::move(hashes));
    }
    return json_answer(200, d);
}

Response NodeRoutes::State::create(const std::string& user, const Request& req) {
    auto body = json::decode<CreateNodeRequest>(req.body);
    if (!body) return invalid(body.error().to_string());
    auto perm = api.permission(user, body->space_id);
    // A space the caller has no permission on is reported as not found.
    if (!perm) return not_found("space");
    if (*perm != Permission::Write) return Response::error(403, "READ_ONLY_SPACE", "this space is read-only");
    // Parent and name are checked before the kind/content rules, so a request with both faults
    // gets the parent or name refusal.
    if (auto refused = check_parent(body->space_id, body->parent_id, body->name)) return *refused;
    const bool file = body->kind == NodeKind::File;
    // A file must carry all three content fields; a folder must carry none of them.
    if (file && !(body->size && body->content_hash && body->manifest))
        return invalid("a file needs size, content_hash and manifest");
    if (!file && (body->size || body->content_hash || body->manifest))
        return invalid("a folder has no content");
    if (file) {
        if (auto refused = check_content(*body->size, *body->manifest, 0)) return *refused;
    }
    Node n;
    n.id = ids::new_id();
    n.space_id = body->space_id;
    n.parent_id = body->parent_id;
    n.name = body->name;
    n.kind = body->kind;
    // modified_at comes from the client, created_at from the server clock.
    n.modified_at = body->modified_at;
    n.created_at = Timestamp::now();
    CreateNodeResponse out;
    if (file) {
        // The version is recorded under the new id before apply stores the node, and the node
        // copies its id, size and hash.
        Version v = new_version(n.id, *body->size, *body->content_hash, *body->manifest);
        n.current_version_id = v.id;
        n.size_bytes = v.size_bytes;
        n.content_hash = v.content_hash;
        out.version = std::move(v);
    }
    // The answer carries the node apply returns, and seq is read only after apply.
    out.node = api.apply(ChangeOp::Create, std::move(n));
    out.changelog_seq = api.seq(out.node.space_id);
    return json_answer(201, out);
}

Response NodeRoutes::State::commit(const std::string& user, const Uuid& id, const Request& req) {
    auto body = json::decode<CommitRequest>(req.body);
    if (!body) return invalid(body.error().to_string());
    auto found = writable(user, id);
    if (auto* refused = std::get_if<Response>(&found)) return *refused;
    Node n = std::get<Node>(found);
    if (n.kind != NodeKind::File) return invalid("only files have versions");
    // The commit must be based on the current version: a client that read v1 while the server
    // holds v2 gets 409 with the current version id and node.
    if (body->base_version_id != n.current_version_id) {
        return Response::error(409, "CONFLICT", "the file changed on the server",
                               details(ConflictDetails{n.current_version_id, n}));
    }
    // The current file size is passed as `replaced`, so the quota counts only growth.
    if (auto refused = check_content(body->size, body->manifest, n.size_bytes)) return *refused;
    CommitResponse out;
    out.version = new_version(id, body->size, body->content_hash, body->manifest);
    n.current_version_id = out.version.id;
    n.size_bytes = body->size;
    n.content_hash = body->content_hash;
    n.modified_at = body->modified_at;
    out.node = api.apply(ChangeOp::Update, std::move(n));
    out.changelog_seq = api.seq(out.node.space_id);
    return json_answer(200, out);
}

Response NodeRoutes::State::update(const std::string& user, const Uuid& id, const Request& req) {
    auto body = json::decode<UpdateNodeRequest>(req.body);
    if (!body) return invalid(body.error().to_string());
    auto found = writable(user, id);
    if (auto* refused = std::get_if<Response>(&found)) return *refused;
    Node n = std::get<Node>(found);
    // Only a space's root folder has no parent.
    if (!n.parent_id) return invalid("a space's root folder cannot be renamed or moved");
    // Omitted fields keep their current values; when nothing changes the node is returned with the
    // current seq and apply is not called.
    const Uuid parent = body->parent_id.value_or(*n.parent_id);
    const std::string name = body->name.value_or(n.name);
    if (parent == n.parent_id && name == n.name) {
        return json_answer(200, NodeMutationResponse{n, api.seq(n.space_id)});
    }
    // Walks from the new parent up through its ancestors; meeting the node itself means the move
    // would form a cycle, as in moving A into A/B/C, where the walk visits C, B, then A.
    for (auto up = api.node(parent); up; up = up->parent_id ? api.node(*up->parent_id) : std::nullopt) {
        if (up->id == id) return invalid("a folder cannot move into itself");
    }
    // The target parent is checked against the node's own space, so moves across spaces are
    // refused.
    if (auto refused = check_parent(n.space_id, parent, name)) return *refused;
    // A request that changes both parent and name is applied as a Move.
    const ChangeOp op = parent != n.parent_id ? ChangeOp::Move : ChangeOp::Rename;
    n.parent_id = parent;
    n.name = name;
    NodeMutationResponse out{api.apply(op, std::move(n)), 0};
    out.changelog_seq = api.seq(out.node.space_id);
    return json_answer(200, out);
}

Response NodeRoutes::State::remove(const std::string& user, const Uuid& id) {
    auto found = writable(user, id);
    if (auto* refused = std::get_if<Response>(&found)) return *refused;
    Node n = std::get<Node>(found);
    if (!n.parent_id) return invalid("a space's root folder cannot be deleted");
    // Deletion only sets deleted_at through apply; the version history stays and children are not
    // touched here.
    n.deleted_at = Timestamp::now();
    NodeMutationResponse out{api.apply(ChangeOp::Delete, std::move(n)), 0};
    out.changelog_seq = api.seq(out.node.space_id);
    return json_answer(200, out);
}

Response NodeRoutes::State::restore(const std::string& user, const Uuid& id) {
    // Restore still needs write access and no legal hold, but accepts a deleted node.
    auto found = writable(user, id, false);
    if (auto* refused = std::get_if<Response>(&found)) return *refused;
    Node n = std::get<Node>(found);
    // Restoring a live node changes nothing and answers 200 with the current seq.
    if (n.deleted_at) {
        // A node without a parent skips the parent and name checks.
        if (n.parent_id) {
            auto parent = api.node(*n.parent_id);
            // A node whose parent folder is itself deleted cannot be restored before that folder.
            if (!parent || parent->deleted_at) return not_found("parent folder");
            if (api.child(*n.parent_id, n.name)) {
                return Response::error(409, "NAME_TAKEN", "the name is taken",
                                       details(NameTakenDetails{*api.child(*n.parent_id, n.name)}));
            }
        }
        n.deleted_at.reset();
        n = api.apply(ChangeOp::Restore, std::move(n));
    }
    return json_answer(200, NodeMutationResponse{n, api.seq(n.space_id)});
}

// The routes copy this shared_ptr, so State stays alive as long as any installed route does.
NodeRoutes::NodeRoutes(const Model& model, Api& api, ChunkStore& chunks)
    : state_(std::make_shared<State>(model, api, chunks)) {}

void NodeRoutes::install(Router& router) {
    auto s = state_;
    // Authenticates, parses the node id and runs `op` under the state's lock.
    auto with = [s](auto op) {
        return [s, op](const Request& req) -> Response {
            auto who = s->model.authenticate(req);
            if (auto* refused = std::get_if<Response>(&who)) return *refused;
            const std::string user = std::get<Model::User>(who).id;
            std::optional<Uuid> id;
            // Routes without `{id}` in their path, such as POST /api/v1/nodes, pass a
            // default-constructed Uuid.
            if (auto text = req.param("id")) {
                id = Uuid::parse(*text);
                if (!id) return invalid("not a node id");
            }
            // One lock serializes every node handler, including the Api and ChunkStore calls made
            // inside them.
            std::lock_guard lock(s->mutex);
            return op(*s, user, id.value_or(Uuid()), req);
        };
    };
    router.route("GET", "/api/v1/nodes/{id}",
                 with([](State& st, const std::string& u, const Uuid& id, const Request&) { return st.get(u, id); }));
    router.route("POST", "/api/v1/nodes", with([](State& st, const std::string& u, const Uuid&, const Request& r) {
                     // Each mutating route hands the request and a callback that produces the
                     // answer to replies.once, while holding the lock; GET bypasses it.
                     return st.replies.once(r, [&] { return st.create(u, r); });
                 }));
    router.route("POST", "/api/v1/nodes/{id}/commit",
                 with([](State& st, const std::string& u, const Uuid& id, const Request& r) {
                     return st.replies.once(r, [&] { return st.commit(u, id, r); });
                 }));
    router.route("PATCH", "/api/v1/nodes/{id}",
                 with([](State& st, const std::string& u, const Uuid& id, const Request& r) {
                     return st.replies.once(r, [&] { return st.update(u, id, r); });
                 }));
    router.route("DELETE", "/api/v1/nodes/{id}",
                 with([](State& st, const std::string& u, const Uuid& id, const Request& r) {
                     return st.replies.once(r, [&] { return st.remove(u, id); });
                 }));
    router.route("POST", "/api/v1/nodes/{id}/restore",
                 with([](State& st, const std::string& u, const Uuid& id, const Request& r) {
                     return st.replies.once(r, [&] { return st.restore(u, id); });
                 }));
}

// Taking the handlers' lock means a request sees either the old limit or the new one for its whole
// run.
void NodeRoutes::set_max_file_size(std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->max_file_size = bytes;
}

void NodeRoutes::set_quota(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(state_->mutex);
    state_->quota = bytes;
}

void NodeRoutes::set_legal_hold(const Uuid& node_id, bool held) {
    std::lock_guard lock(state_->mutex);
    // Holds form a set, so holding a node twice or releasing one never held changes nothing.
    if (held) state_->holds.insert(node_id);
    else state_->holds.erase(node_id);
}

// Returns a copy of the newest version, also for deleted nodes; nullopt when the node has no
// versions.
std::optional<Version> NodeRoutes::current_version(const Uuid& node_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->versions.find(node_id);
    if (it == state_->versions.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

}  // namespace lodra::devserver
