/*
 * Keeps users and device tokens in maps guarded by one mutex and turns a request's Authorization
 * header into a user or a 401 answer. Users get freshly generated ids. Each token maps to a user
 * id and a revoked flag, and revoking only sets that flag, so later lookups can tell a revoked
 * token from an unknown one. A token whose user is no longer in the map is treated as unknown by
 * both token_status and authenticate.
 */
#include "lodra/devserver/model.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "lodra/common/ids.hpp"
#include "lodra/common/random.hpp"

namespace lodra::devserver {

// 32 random bytes, each written as two lowercase hex digits, give a 64-character token; a failing
// random source throws system_error instead of returning a token.
std::string random_token() {
    std::array<std::byte, 32> raw;
    if (auto r = random_bytes(raw); !r) {
        throw std::system_error(r.error(), "random token");
    }
    std::string out;
    for (auto b : raw) out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
}

Model::User Model::add_user(std::string email) {
    // The id is generated before the lock is taken, so the lock covers only the map write; the
    // caller gets a copy of the stored record.
    User u{ids::new_id().to_string(), std::move(email)};
    std::lock_guard lock(mutex_);
    users_[u.id] = u;
    return u;
}

std::optional<Model::User> Model::user(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

std::string Model::issue_token(const std::string& user_id) {
    // The user id is not checked here; a token issued for an absent user later counts as Unknown
    // in token_status and as unauthorized in authenticate.
    std::string token = random_token();
    std::lock_guard lock(mutex_);
    tokens_[token] = TokenState{user_id, false};
    return token;
}

void Model::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    // An unknown token is ignored. A revoked token stays in the map, so token_status reports
    // Revoked rather than Unknown for it.
    if (it != tokens_.end()) it->second.revoked = true;
}

Model::TokenStatus Model::token_status(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || !users_.count(it->second.user_id)) return TokenStatus::Unknown;
    return it->second.revoked ? TokenStatus::Revoked : TokenStatus::Valid;
}

std::variant<Model::User, Response> Model::authenticate(const Request& req) const {
    auto unauthorized = [] {
        return Response::error(401, "UNAUTHORIZED", "missing or invalid device token");
    };
    auto value = req.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // Needs exactly one Authorization header whose first seven characters match "Bearer " by
    // iequals, with at least one character after them; "Bearer " alone is refused, and "bearer
    // abc" yields the token "abc" if iequals ignores case.
    if (!value || req.header_count("Authorization") != 1 || value->size() <= scheme.size() ||
        !iequals(std::string_view(*value).substr(0, scheme.size()), scheme)) {
        return unauthorized();
    }
    std::string token = value->substr(scheme.size());
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return unauthorized();
    // The revoked check comes before the user lookup, so a revoked token answers DEVICE_REVOKED
    // even when its user is gone; every other failure shares the generic UNAUTHORIZED answer.
    if (it->second.revoked) {
        return Response::error(401, "DEVICE_REVOKED", "this device was signed out");
    }
    auto u = users_.find(it->second.user_id);
    if (u == users_.end()) return unauthorized();
    return u->second;
}

}  // namespace lodra::devserver
