#include "lodra/devserver/model.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lodra::devserver {
namespace {

std::vector<unsigned char> os_random(std::size_t n) {
    std::vector<unsigned char> out(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::string out;
    for (unsigned char b : os_random(bytes)) out += fmt::format("{:02x}", b);
    return out;
}

std::string random_uuid() {
    auto b = os_random(16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (unsigned char c : b) hex += fmt::format("{:02x}", c);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

Model::User Model::add_user(std::string email) {
    User u{random_uuid(), std::move(email)};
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
    std::string token = random_hex(32);
    std::lock_guard lock(mutex_);
    tokens_[token] = TokenState{user_id, false};
    return token;
}

void Model::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it != tokens_.end()) it->second.revoked = true;
}

std::variant<Model::User, Response> Model::authenticate(const Request& req) const {
    auto unauthorized = [] {
        return Response::error(401, "UNAUTHORIZED", "missing or invalid device token");
    };
    auto value = req.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!value || req.header_count("Authorization") != 1 || value->size() <= scheme.size() ||
        !iequals(std::string_view(*value).substr(0, scheme.size()), scheme)) {
        return unauthorized();
    }
    std::string token = value->substr(scheme.size());
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return unauthorized();
    if (it->second.revoked) {
        return Response::error(401, "DEVICE_REVOKED", "this device was signed out");
    }
    auto u = users_.find(it->second.user_id);
    if (u == users_.end()) return unauthorized();
    return u->second;
}

}  // namespace lodra::devserver
