/*
 * Serves the sign-in, device-flow, browser-ticket, space-listing, change-feed and tree routes from
 * one shared State that the test-facing methods of Api also edit. install() captures a shared_ptr
 * to that State in every handler, so the routes keep it alive, and each handler and setter takes
 * State::mutex around reads and writes of accounts, flows, spaces and nodes. Test calls such as
 * create, rename or remove go through State::record, which stores the node and appends a Change
 * with the space's next sequence number; the /changes route reads that log back. compact and
 * invalidate_snapshots then make old cursors and page tokens answer with a snapshot requirement.
 */
#include "lodra/devserver/api.hpp"

#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "lodra/common/browser_types.hpp"
#include "lodra/common/ids.hpp"
#include "lodra/common/random.hpp"

namespace lodra::devserver {

struct Api::State {
    explicit State(Model& m) : model(m) {}

    struct Account {
        std::string user_id;
        std::string email;
        std::string password;
        std::optional<std::string> totp;
        bool locked = false;
        Timestamp created_at;
    };
    struct Flow {
        std::string user_code;
        DeviceStartRequest device;
        Timestamp expires_at;
        DevicePollStatus status = DevicePollStatus::Pending;
        std::optional<DeviceLoginResponse> login;
    };
    struct SpaceState {
        Space space;  // "permission" is filled in per caller
        std::map<std::string, Permission> members;  // by user id
        std::vector<Change> log;                    // ascending seq, after `floor`
        std::uint64_t floor = 0;                    // cursors below it need a snapshot
        std::vector<Uuid> order;                    // creation order: parents before children
        std::uint64_t generation = 1;               // of the page tokens handed out
    };

    Model& model;  // outlives the routes: the server owns both
    // A fresh id per Api, stamped on every user record and every space it creates.
    const Uuid org_id = ids::new_id();

    mutable std::mutex mutex;
    // All guarded by mutex.
    std::map<std::string, Account> accounts;  // by e-mail
    // Embedded in every sign-in answer; set_server_info replaces it for later sign-ins only.
    ServerInfo info{"Lodra devserver", "0.0.0", 1, {"changes", "tree"}, 1ull << 40, 65536, 262144, 1048576,
                    false, {}, std::nullopt};
    // Device codes expire this long after device/start; set_device_flow changes it.
    std::chrono::seconds flow_lifetime{600};
    std::uint32_t flow_interval = 5;
    std::map<std::string, Flow> flows;        // by device code
    // Each stored answer is kept for the life of the Api, and a key is scoped by method and path,
    // so the same key on another route is a separate slot.
    std::map<std::string, Response> replies;  // by "METHOD path key"
    std::map<Uuid, SpaceState> spaces;
    std::map<Uuid, Node> nodes;
    // 0 means no cap; otherwise a page holds at most the smaller of the caller's limit and the
    // cap.
    std::size_t change_cap = 0;
    std::size_t node_cap = 0;

    // Throws std::invalid_argument for an unknown node id, and std::out_of_range from spaces.at if
    // the node's space is not present; the mutating methods call it only as that existence check.
    SpaceState& space_of(const Uuid& node_id) {
        auto n = nodes.find(node_id);
        if (n == nodes.end()) throw std::invalid_argument("no such node");
        return spaces.at(n->second.space_id);
    }

    // Appends the change to the node's space log and returns the node as logged.
    Node record(ChangeOp op, Node node) {
        // spaces.at throws for a node whose space was never added, before nodes or the log are
        // touched.
        SpaceState& s = spaces.at(node.space_id);
        node.updated_at = Timestamp::now();
        nodes[node.id] = node;
        // The pre-increment gives each change the number after the space's current changelog_seq,
        // which keeps the log ascending as the changes route assumes.
        s.log.push_back(Change{++s.space.changelog_seq, op, node});
        return node;
    }

    User user_record(const Account& a) const {
        User u;
        u.id = *Uuid::parse(a.user_id);
        u.org_id = org_id;
        u.email = a.email;
        // The part before '@'; an address without '@' passes npos to substr, so the whole address
        // becomes the display name.
        u.display_name = a.email.substr(0, a.email.find('@'));
        u.auth_type = AuthType::Local;
        u.lodra_enabled = true;
        u.totp_enabled = a.totp.has_value();
        u.locale = "en";
        u.created_at = a.created_at;
        u.updated_at = a.created_at;
        // Stamped on each call, so every sign-in reports the current time.
        u.last_login_at = Timestamp::now();
        return u;
    }

    // Registers a device for the account and issues its token. mutex held.
    DeviceLoginResponse sign_in(const Account& a) {
        // A fresh device id per sign-in; the token is issued by the Model, the same object whose
        // authenticate() the protected routes call.
        return DeviceLoginResponse{ids::new_id(), model.issue_token(a.user_id), user_record(a), info};
    }

    // Linear scan, because accounts are keyed by e-mail rather than id; returns the first match.
    const Account* account_by_id(const std::string& user_id) const {
        for (const auto& [email, a] : accounts) {
            if (a.user_id == user_id) return &a;
        }
        return nullptr;
    }
};

namespace {

template <class T>
Response answer(unsigned status, const T& record) {
    // An encode failure becomes a 500 carrying the encoder's message instead of a partial body.
    auto text = json::encode(record);
    if (!text) return Response::error(500, "INTERNAL", text.error().message);
    return Response::json(status, std::move(*text));
}

Response invalid(std::string_view message) { return Response::error(400, "VALIDATION_ERROR", message); }

// Maps each random byte to alphabet[byte % size]; with the 24-letter alphabet, byte 200 picks
// index 8. Throws std::system_error when random_bytes fails.
std::string random_text(std::size_t n, std::string_view alphabet) {
    std::string raw(n, '\0');
    if (auto r = random_bytes(std::as_writable_bytes(std::span(raw))); !r) {
        throw std::system_error(r.error(), "random text");
    }
    for (char& c : raw) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    return raw;
}

// 32 random bytes in unpadded URL-safe Base64: 43 characters.
std::string ticket() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<std::byte, 33> raw{};  // one zero byte pads the last group
    if (auto r = random_bytes(std::span(raw).first(32)); !r) throw std::system_error(r.error(), "ticket");
    std::string out;
    // 33 bytes make 11 groups of 3 and 44 characters; the resize to 43 drops the last one, which
    // encodes only the zero padding byte.
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned>(raw[i + k]); };
        const unsigned group = b(0) << 16 | b(1) << 8 | b(2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
    }
    out.resize(43);
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `name` in a query string, percent-decoded; none when absent or malformed.
std::optional<std::string> query_param(std::string_view query, std::string_view name, bool& malformed) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out += raw[i];
                continue;
            }
            // hi is read only when both hex digits fit: in "1%2" the '%' is at index 1 and i + 2
            // equals the size, so the value is malformed.
            int hi = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
            int lo = hi >= 0 ? hex_digit(raw[i + 2]) : -1;
            if (lo < 0) {
                malformed = true;
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        return out;
    }
    return std::nullopt;
}

// from_chars rejects signs, leading spaces and overflow; the end check refuses trailing text such
// as "12x", and empty text is refused explicitly.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The "limit" query parameter: a positive integer no larger than `max`; `max` when absent.
std::optional<std::uint64_t> limit_param(const Request& req, std::uint64_t max) {
    bool malformed = false;
    auto text = query_param(req.query, "limit", malformed);
    // An absent limit gives max, but a malformed percent-encoding gives none so the route answers
    // 400.
    if (!text) return malformed ? std::nullopt : std::optional<std::uint64_t>(max);
    auto v = to_u64(*text);
    // With max 1000, "0" and "1001" both give none, as does any non-numeric text.
    if (!v || *v == 0 || *v > max) return std::nullopt;
    return v;
}

// Page tokens name the snapshot generation and the offset reached. They deliberately hold
// characters that a client must percent-encode in a query.
std::string page_token(std::uint64_t generation, std::size_t offset) {
    // Generation 2 at offset 150 gives "snap/2+150=".
    return fmt::format("snap/{}+{}=", generation, offset);
}

// The inverse of page_token: strips "snap/" and the trailing '=', splits at the first '+', and
// needs both parts to be plain unsigned integers, so "snap/2+150=" gives {2, 150}.
std::optional<std::pair<std::uint64_t, std::size_t>> parse_page_token(std::string_view t) {
    constexpr std::string_view prefix = "snap/";
    if (!t.starts_with(prefix) || !t.ends_with('=')) return std::nullopt;
    t = t.substr(prefix.size(), t.size() - prefix.size() - 1);
    auto plus = t.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    auto gen = to_u64(t.substr(0, plus));
    auto offset = to_u64(t.substr(plus + 1));
    if (!gen || !offset) return std::nullopt;
    return std::pair{*gen, static_cast<std::size_t>(*offset)};
}

}  // namespace

Api::Api(Model& model) : state_(std::make_shared<State>(model)) {}

void Api::install(Router& router) {
    // Every handler captures this shared_ptr, so State lives as long as the router holds any of
    // these routes.
    auto s = state_;
    // Login and device start: a repeated idempotency key gets the first answer again.
    auto idempotent = [s](const Request& req, auto handler) {
        auto key = req.header("Idempotency-Key");
        // The slot is "METHOD path key"; without the header nothing is looked up or stored and the
        // handler runs every time.
        const std::string slot = key ? fmt::format("{} {} {}", req.method, req.path, *key) : std::string();
        if (key) {
            std::lock_guard lock(s->mutex);
            if (auto it = s->replies.find(slot); it != s->replies.end()) return it->second;
        }
        // Runs without the lock held here; the handlers take State::mutex themselves.
        Response r = handler();
        if (key) {
            std::lock_guard lock(s->mutex);
            // emplace leaves an existing entry untouched, so the first stored answer is the one
            // replayed, error answers included.
            s->replies.emplace(slot, r);
        }
        return r;
    };

    router.route("POST", "/api/v1/auth/device/login", [s, idempotent](const Request& req) {
        return idempotent(req, [&] {
            auto body = json::decode<DeviceLoginRequest>(req.body);
            if (!body) return invalid(body.error().to_string());
            std::lock_guard lock(s->mutex);
            // An unknown e-mail and a wrong password give the same 401, and both are checked
            // before the lock flag and the one-time code.
            auto it = s->accounts.find(body->email);
            if (it == s->accounts.end() || it->second.password != body->password) {
                return Response::error(401, "UNAUTHORIZED", "invalid e-mail or password");
            }
            const State::Account& a = it->second;
            if (a.locked) return Response::error(423, "ACCOUNT_LOCKED", "this account is locked");
            if (a.totp && !body->totp) {
                return Response::error(401, "TOTP_REQUIRED", "a one-time code is required");
            }
            // Compares the optionals, so a present but different code is refused.
            if (a.totp && body->totp != a.totp) return Response::error(401, "TOTP_INVALID", "wrong one-time code");
            // sign_in runs with State::mutex held, as it requires.
            return answer(200, s->sign_in(a));
        });
    });

    router.route("POST", "/api/v1/auth/device/start", [s, idempotent](const Request& req) {
        return idempotent(req, [&] {
            auto body = json::decode<DeviceStartRequest>(req.body);
            if (!body) return invalid(body.error().to_string());
            // The device code is the key later polls use; the user code is what settle() matches.
            const std::string device_code = random_token();
            State::Flow flow;
            flow.user_code = random_text(4, "ABCDEFGHJKLMNPQRSTUVWXYZ") + "-" + random_text(4, "0123456789");
            flow.device = std::move(*body);
            std::lock_guard lock(s->mutex);
            // Read under the lock because set_device_flow may change the lifetime concurrently.
            flow.expires_at = Timestamp::from(std::chrono::system_clock::now() + s->flow_lifetime);
            DeviceStartResponse out{device_code, flow.user_code, "/app/device", flow.expires_at, s->flow_interval};
            s->flows.emplace(device_code, std::move(flow));
            return answer(200, out);
        });
    });

    router.route("POST", "/api/v1/auth/device/poll", [s](const Request& req) {
        auto body = json::decode<DevicePollRequest>(req.body);
        if (!body) return invalid(body.error().to_string());
        std::lock_guard lock(s->mutex);
        auto it = s->flows.find(body->device_code);
        // Also the answer to a second poll of an approved flow, since that flow was erased.
        if (it == s->flows.end()) return invalid("unknown device code");
        State::Flow& f = it->second;
        // Expiry is applied lazily, on the first poll after expires_at; flows already settled keep
        // their status.
        if (f.status == DevicePollStatus::Pending && Timestamp::now() >= f.expires_at) {
            f.status = DevicePollStatus::Expired;
        }
        DevicePollResponse out{f.status, f.login};
        // An approved flow hands its login out once.
        if (f.status == DevicePollStatus::Approved) s->flows.erase(it);
        return answer(200, out);
    });

    router.route("DELETE", "/api/v1/auth/device", [s](const Request& req) {
        auto who = s->model.authenticate(req);
        if (auto* refused = std::get_if<Response>(&who)) return *refused;
        auto bearer = req.header("Authorization");
        // Revokes the exact token this request authenticated with: the header text after "Bearer
        // ".
        s->model.revoke_token(bearer->substr(std::string_view("Bearer ").size()));
        return Response::empty(204);
    });

    router.route("POST", "/api/v1/auth/browser/tickets", [s](const Request& req) {
        auto who = s->model.authenticate(req);
        if (auto* refused = std::get_if<Response>(&who)) return *refused;
        // Tickets are valid for 60 seconds from issue and are not recorded in State.
        const auto expires = Timestamp::from(std::chrono::system_clock::now() + std::chrono::seconds(60));
        return answer(200, BrowserTicketResponse{ticket(), expires});
    });

    router.route("GET", "/api/v1/spaces", [s](const Request& req) {
        auto who = s->model.authenticate(req);
        if (auto* refused = std::get_if<Response>(&who)) return *refused;
        // authenticate yields either a refusal Response or the Model::User, so after the check
        // above this get holds the user.
        const std::string& user_id = std::get<Model::User>(who).id;
        std::vector<Space> out;
        std::lock_guard lock(s->mutex);
        // Only spaces listing the caller as a member, each copy carrying that member's permission.
        for (const auto& [id, sp] : s->spaces) {
            auto m = sp.members.find(user_id);
            if (m == sp.members.end()) continue;
            out.push_back(sp.space);
            out.back().permission = m->second;
        }
        return answer(200, out);
    });

    // The caller's space, or the refusal to send.
    auto member_space = [s](const Request& req) -> std::variant<State::SpaceState*, Response> {
        // Must run with State::mutex held: it returns a pointer into spaces that the caller uses
        // under the same lock.
        auto who = s->model.authenticate(req);
        if (auto* refused = std::get_if<Response>(&who)) return *refused;
        auto id = Uuid::parse(req.param("space_id").value_or(""));
        auto it = id ? s->spaces.find(*id) : s->spaces.end();
        // A bad id, an unknown space and a space the caller does not belong to all give the same
        // 404.
        if (it == s->spaces.end() || !it->second.members.contains(std::get<Model::User>(who).id)) {
            return Response::error(404, "NOT_FOUND", "no such space");
        }
        return &it->second;
    };

    router.route("GET", "/api/v1/spaces/{space_id}/changes", [s, member_space](const Request& req) {
        // Locked before member_space so the SpaceState pointer stays valid for the whole handler.
        std::lock_guard lock(s->mutex);
        auto found = member_space(req);
        if (auto* refused = std::get_if<Response>(&found)) return *refused;
        const State::SpaceState& sp = *std::get<State::SpaceState*>(found);
        bool malformed = false;
        auto cursor_text = query_param(req.query, "cursor", malformed);
        // A missing, malformed or non-numeric cursor is refused together with a bad limit.
        auto cursor = cursor_text ? to_u64(*cursor_text) : std::nullopt;
        auto limit = limit_param(req, 1000);
        if (!cursor || !limit) return invalid("cursor and limit must be unsigned integers, limit 1 to 1000");
        ChangesResponse out;
        out.next_cursor = *cursor;
        // Cursors below the compaction floor get no changes, only snapshot_required with the
        // cursor echoed; after compact(space, 10), cursor 9 is answered this way and cursor 10
        // reads normally.
        if (*cursor < sp.floor) {
            out.snapshot_required = true;
            return answer(200, out);
        }
        // Limit 1000 with change_cap 50 gives pages of 50; change_cap 0 leaves the limit as asked.
        std::size_t n = s->change_cap ? std::min<std::size_t>(*limit, s->change_cap) : *limit;
        for (const Change& c : sp.log) {
            if (c.seq <= *cursor) continue;
            // has_more is set only when a change beyond the page exists: log 1..5, cursor 2, limit
            // 2 returns 3 and 4, next_cursor 4, has_more true.
            if (out.changes.size() == n) {
                out.has_more = true;
                break;
            }
            out.changes.push_back(c);
            out.next_cursor = c.seq;
        }
        return answer(200, out);
    });

    router.route("GET", "/api/v1/spaces/{space_id}/tree", [s, member_space](const Request& req) {
        std::lock_guard lock(s->mutex);
        auto found = member_space(req);
        if (auto* refused = std::get_if<Response>(&found)) return *refused;
        const State::SpaceState& sp = *std::get<State::SpaceState*>(found);
        auto limit = limit_param(req, 5000);
        bool malformed = false;
        auto token = query_param(req.query, "page_token", malformed);
        // A malformed page_token encoding and a bad limit share this 400.
        if (!limit || malformed) return invalid("limit must be 1 to 5000");
        std::size_t offset = 0;
        if (token) {
            auto parsed = parse_page_token(*token);
            if (!parsed) return invalid("malformed page token");
            // Tokens from before invalidate_snapshots carry an older generation and get 410.
            if (parsed->first != sp.generation) {
                return Response::error(410, "SNAPSHOT_REQUIRED", "the snapshot is no longer available");
            }
            offset = parsed->second;
        }
        std::size_t n = s->node_cap ? std::min<std::size_t>(*limit, s->node_cap) : *limit;
        TreeResponse out;
        out.changelog_seq = sp.space.changelog_seq;
        std::size_t i = offset;
        // offset and i count positions in order, deleted nodes included, while n counts only nodes
        // returned, so one page may step over several deleted entries.
        for (; i < sp.order.size() && out.nodes.size() < n; ++i) {
            const Node& node = s->nodes.at(sp.order[i]);
            if (!node.deleted_at) out.nodes.push_back(node);
        }
        // The token records the position reached: with 10 ordered nodes, none deleted, and limit
        // 3, the first page returns positions 0 to 2 and the token "snap/1+3="; no token once the
        // end is reached.
        if (i < sp.order.size()) out.next_page_token = page_token(sp.generation, i);
        return answer(200, out);
    });
}

// Creates the Model user first, outside State::mutex, then stores the account; an existing account
// with the same e-mail is replaced and starts unlocked.
Model::User Api::add_account(std::string email, std::string password, std::optional<std::string> totp) {
    Model::User u = state_->model.add_user(email);
    std::lock_guard lock(state_->mutex);
    state_->accounts[email] = State::Account{u.id, email, std::move(password), std::move(totp), false, Timestamp::now()};
    return u;
}

// Applies to every account with this user id; an unknown id changes nothing.
void Api::set_locked(const std::string& user_id, bool locked) {
    std::lock_guard lock(state_->mutex);
    for (auto& [email, a] : state_->accounts) {
        if (a.user_id == user_id) a.locked = locked;
    }
}

// Later sign-ins embed the new info; answers already stored for idempotency keys keep the old one.
void Api::set_server_info(ServerInfo info) {
    std::lock_guard lock(state_->mutex);
    state_->info = std::move(info);
}

ServerInfo Api::server_info() const {
    std::lock_guard lock(state_->mutex);
    return state_->info;
}

// Settles the first pending flow with this user code and returns true; returns false when none is
// pending under that code or, on approval, when the user id has no account, which leaves the flow
// pending.
bool Api::settle(std::string_view user_code, Outcome outcome, const std::string& user_id) {
    std::lock_guard lock(state_->mutex);
    for (auto& [code, f] : state_->flows) {
        if (f.user_code != user_code || f.status != DevicePollStatus::Pending) continue;
        switch (outcome) {
            case Outcome::Approve: {
                const State::Account* a = state_->account_by_id(user_id);
                if (a == nullptr) return false;
                // The login is issued now and handed out by the next poll.
                f.login = state_->sign_in(*a);
                f.status = DevicePollStatus::Approved;
                break;
            }
            case Outcome::Deny: f.status = DevicePollStatus::Denied; break;
            case Outcome::Expire: f.status = DevicePollStatus::Expired; break;
        }
        return true;
    }
    return false;
}

// Affects flows started afterwards; expiry times already set are kept.
void Api::set_device_flow(std::chrono::seconds lifetime, std::uint32_t interval_seconds) {
    std::lock_guard lock(state_->mutex);
    state_->flow_lifetime = lifetime;
    state_->flow_interval = interval_seconds;
}

// The space and its root folder are built before taking the lock; the root goes into order and
// nodes but not into the change log, so the log's first entry comes from a later call.
Space Api::add_space(SpaceKind kind, std::string name, std::vector<std::pair<std::string, Permission>> members) {
    // The catch-all has no text to send.
    if (kind == SpaceKind::Unknown) throw std::invalid_argument("a space needs a kind with a text");
    const Timestamp now = Timestamp::now();
    State::SpaceState sp;
    sp.space.id = ids::new_id();
    sp.space.org_id = state_->org_id;
    sp.space.kind = kind;
    sp.space.name = std::move(name);
    sp.space.root_node_id = ids::new_id();
    sp.space.created_at = now;
    sp.space.updated_at = now;
    // A user listed twice keeps the last permission given.
    for (auto& [user, permission] : members) sp.members[user] = permission;
    Node root;
    root.id = sp.space.root_node_id;
    root.space_id = sp.space.id;
    root.kind = NodeKind::Folder;
    root.modified_at = root.created_at = root.updated_at = now;
    sp.order.push_back(root.id);
    std::lock_guard lock(state_->mutex);
    state_->nodes[root.id] = root;
    return state_->spaces.emplace(sp.space.id, std::move(sp)).first->second.space;
}

// spaces.at throws std::out_of_range for an unknown space before any node is stored.
Node Api::create(const Uuid& space_id, const Uuid& parent_id, std::string name, NodeKind kind, std::uint64_t size) {
    std::lock_guard lock(state_->mutex);
    auto& sp = state_->spaces.at(space_id);
    Node n;
    n.id = ids::new_id();
    n.space_id = space_id;
    n.parent_id = parent_id;
    n.name = std::move(name);
    n.kind = kind;
    n.size_bytes = size;
    if (kind == NodeKind::File) {
        n.current_version_id = ids::new_id();
        // A file's content hash is derived from its name, so two files with the same name get the
        // same hash.
        n.content_hash = ChunkHash::of(std::string_view(n.name));
    }
    n.modified_at = n.created_at = Timestamp::now();
    // Appended to order so tree pages list nodes in creation order.
    sp.order.push_back(n.id);
    return state_->record(ChangeOp::Create, std::move(n));
}

Node Api::rename(const Uuid& node_id, std::string name) {
    std::lock_guard lock(state_->mutex);
    // Throws for an unknown node, or one whose space is not present, before anything changes.
    state_->space_of(node_id);
    Node n = state_->nodes.at(node_id);
    n.name = std::move(name);
    return state_->record(ChangeOp::Rename, std::move(n));
}

Node Api::move(const Uuid& node_id, const Uuid& parent_id) {
    std::lock_guard lock(state_->mutex);
    state_->space_of(node_id);
    Node n = state_->nodes.at(node_id);
    n.parent_id = parent_id;
    return state_->record(ChangeOp::Move, std::move(n));
}

Node Api::update(const Uuid& node_id, std::uint64_t size) {
    std::lock_guard lock(state_->mutex);
    state_->space_of(node_id);
    Node n = state_->nodes.at(node_id);
    n.size_bytes = size;
    // Each update gets a new version id and modification time; the content hash stays as it was.
    n.current_version_id = ids::new_id();
    n.modified_at = Timestamp::now();
    return state_->record(ChangeOp::Update, std::move(n));
}

Node Api::remove(const Uuid& node_id) {
    std::lock_guard lock(state_->mutex);
    state_->space_of(node_id);
    Node n = state_->nodes.at(node_id);
    // The node stays stored with deleted_at set: the tree route skips it, child() ignores it, and
    // the change feed reports a Delete.
    n.deleted_at = Timestamp::now();
    return state_->record(ChangeOp::Delete, std::move(n));
}

// Records any change a test builds; an id not seen before is appended to order, a known one keeps
// its position. spaces.at throws for an unknown space.
Node Api::apply(ChangeOp op, Node node) {
    std::lock_guard lock(state_->mutex);
    auto& sp = state_->spaces.at(node.space_id);
    if (!state_->nodes.contains(node.id)) sp.order.push_back(node.id);
    return state_->record(op, std::move(node));
}

std::optional<Node> Api::node(const Uuid& node_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->nodes.find(node_id);
    if (it == state_->nodes.end()) return std::nullopt;
    return it->second;
}

std::optional<Node> Api::child(const Uuid& parent_id, std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    // Linear scan over all nodes in id order, across every space; returns the first live match.
    for (const auto& [id, n] : state_->nodes) {
        if (n.parent_id == parent_id && n.name == name && !n.deleted_at) return n;
    }
    return std::nullopt;
}

std::optional<Permission> Api::permission(const std::string& user_id, const Uuid& space_id) const {
    std::lock_guard lock(state_->mutex);
    auto sp = state_->spaces.find(space_id);
    if (sp == state_->spaces.end()) return std::nullopt;
    auto m = sp->second.members.find(user_id);
    if (m == sp->second.members.end()) return std::nullopt;
    return m->second;
}

std::uint64_t Api::seq(const Uuid& space_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->spaces.at(space_id).space.changelog_seq;
}

// Drops log entries up to seq and raises the floor; the floor never moves down, so compact(s, 5)
// after compact(s, 10) leaves it at 10.
void Api::compact(const Uuid& space_id, std::uint64_t seq) {
    std::lock_guard lock(state_->mutex);
    auto& sp = state_->spaces.at(space_id);
    std::erase_if(sp.log, [&](const Change& c) { return c.seq <= seq; });
    sp.floor = std::max(sp.floor, seq);
}

void Api::invalidate_snapshots(const Uuid& space_id) {
    std::lock_guard lock(state_->mutex);
    // Every page token handed out so far now gets 410 SNAPSHOT_REQUIRED.
    ++state_->spaces.at(space_id).generation;
}

// 0 for either removes that cap.
void Api::set_page_caps(std::size_t changes, std::size_t nodes) {
    std::lock_guard lock(state_->mutex);
    state_->change_cap = changes;
    state_->node_cap = nodes;
}

}  // namespace lodra::devserver
