#pragma once

#include <map>
#include <string>

#include "lodra/devserver/request.hpp"
#include "lodra/devserver/response.hpp"

namespace lodra::devserver {

// The answers of changing requests by "Idempotency-Key": a request sent again with the key of
// a change that was made gets the first answer again. A refused request may be sent again.
// Not thread-safe: the owner's lock guards it.
class Replies {
public:
    template <class F>
    Response once(const Request& req, F&& apply) {
        auto key = req.header("Idempotency-Key");
        if (!key) return apply();
        std::string slot = req.method + " " + req.path + " " + *key;
        if (auto it = answers_.find(slot); it != answers_.end()) return it->second;
        Response r = apply();
        if (r.status >= 200 && r.status < 300) answers_.emplace(std::move(slot), r);
        return r;
    }

private:
    std::map<std::string, Response> answers_;
};

}  // namespace lodra::devserver
