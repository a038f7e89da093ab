#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lodra/devserver/request.hpp"
#include "lodra/devserver/response.hpp"

namespace lodra::devserver {

// The server's in-memory state that the API routes work on. Thread-safe: one mutex for
// the whole model keeps cross-record changes atomic.
class Model {
public:
    struct User {
        std::string id;  // lower-case hyphenated UUID (time-ordered)
        std::string email;
    };

    User add_user(std::string email);
    std::optional<User> user(const std::string& id) const;

    // A fresh random device token for the user.
    std::string issue_token(const std::string& user_id);
    void revoke_token(const std::string& token);

    // Checks "Authorization: Bearer <token>": the token's user, or the refusal to send
    // (401 "UNAUTHORIZED" for a missing or unknown token, 401 "DEVICE_REVOKED" for a
    // revoked one).
    std::variant<User, Response> authenticate(const Request& req) const;

    enum class TokenStatus { Unknown, Valid, Revoked };
    // The state of a token that arrives outside a header (the push channel's auth message).
    TokenStatus token_status(const std::string& token) const;

private:
    struct TokenState {
        std::string user_id;
        bool revoked = false;
    };

    mutable std::mutex mutex_;
    std::map<std::string, User> users_;          // guarded by mutex_; by id
    std::map<std::string, TokenState> tokens_;   // guarded by mutex_; by token
};

// 64 hex digits from the operating system's random source; throws when it fails.
std::string random_token();

}  // namespace lodra::devserver
