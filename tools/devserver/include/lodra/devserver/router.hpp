#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lodra/devserver/request.hpp"
#include "lodra/devserver/response.hpp"

namespace lodra::devserver {

// A path pattern such as "/api/v1/nodes/{id}": literal segments match exactly, "{name}"
// matches one non-empty segment and binds it.
class PathPattern {
public:
    explicit PathPattern(std::string_view pattern);
    bool match(std::string_view path, Headers& params) const;
    const std::string& text() const noexcept { return text_; }

private:
    struct Segment {
        std::string text;
        bool param;
    };
    std::string text_;
    std::vector<Segment> segments_;
};

// Handlers run on a server thread and may be called concurrently.
using Handler = std::function<Response(const Request&)>;

// Routes by method and path pattern. Each route answers from, in order: its scripted queue,
// its handler, its fallback. Server-wide injected faults come before any route.
// Thread-safe: tests change routes while the server runs.
class Router {
public:
    static constexpr std::uint64_t kDefaultKeepLimit = 16u << 20;

    void route(std::string method, std::string_view pattern, Handler handler);
    // Appends answers to the route's queue (creating the route when needed).
    void script(std::string method, std::string_view pattern, std::vector<Response> answers);
    // The answer once the queue is empty and no handler is set.
    void fallback(std::string method, std::string_view pattern, Response answer);
    // Request bodies above this many bytes are counted and discarded, not kept.
    void keep_limit(std::string method, std::string_view pattern, std::uint64_t bytes);
    std::size_t pending(std::string_view method, std::string_view pattern) const;

    // The (skip + 1)-th request from now, to any route, gets `answer`.
    void inject(Response answer, std::uint64_t skip = 0);

    // Called by the server after the request head, before the body.
    std::uint64_t keep_limit_for(std::string_view method, std::string_view path) const;
    // Called by the server with the complete request; fills req.params.
    Response answer(Request& req);

private:
    struct Route {
        std::string method;
        PathPattern pattern;
        Handler handler;
        std::deque<Response> queue;
        std::optional<Response> fallback;
        std::uint64_t keep_limit = kDefaultKeepLimit;
    };
    struct Injection {
        std::uint64_t skip;
        Response answer;
    };

    Route& route_for(std::string method, std::string_view pattern);  // mutex_ held

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Route>> routes_;  // guarded by mutex_
    std::deque<Injection> injections_;            // guarded by mutex_
};

}  // namespace lodra::devserver
