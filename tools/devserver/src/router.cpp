/*
 * Maps method and path pattern pairs to answers. Each route holds, in priority order, a queue of
 * scripted responses used one per request, an optional handler, and a fallback used once the queue
 * is empty and no handler is set; injected one-off answers precede all routing. Configuration
 * calls find or create a route by exact method and pattern text, so a second script call appends.
 * All state sits under one mutex, but a handler runs after it is released.
 */
#include "lodra/devserver/router.hpp"

#include <fmt/format.h>

namespace lodra::devserver {
namespace {

// Splits on every slash and keeps empty pieces: "/a/b" gives "", "a", "b", "/a/" gives "", "a",
// "", and "" gives one empty piece, so a trailing slash changes the count and cannot match a
// pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    for (auto seg : split_path(pattern)) {
        // A segment is a parameter only when wrapped in braces; "{}" becomes a parameter with an
        // empty name, while "{id" stays literal.
        bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        segments_.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    }
}

// Binds into a local list and assigns params only on success, so a failed match leaves the
// caller's params as they were; an empty segment never fills a parameter, so "/items/" does not
// match "/items/{id}".
bool PathPattern::match(std::string_view path, Headers& params) const {
    auto parts = split_path(path);
    if (parts.size() != segments_.size()) return false;
    Headers bound;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& s = segments_[i];
        if (s.param) {
            if (parts[i].empty()) return false;
            bound.emplace_back(s.text, std::string(parts[i]));
        } else if (parts[i] != s.text) {
            return false;
        }
    }
    params = std::move(bound);
    return true;
}

// Routes are held by unique_ptr, so the returned reference survives later growth of routes_; every
// caller shown holds mutex_ around it.
Router::Route& Router::route_for(std::string method, std::string_view pattern) {
    for (auto& r : routes_) {
        if (r->method == method && r->pattern.text() == pattern) return *r;
    }
    routes_.push_back(std::make_unique<Route>(Route{std::move(method), PathPattern(pattern), {}, {}, {}}));
    return *routes_.back();
}

void Router::route(std::string method, std::string_view pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    route_for(std::move(method), pattern).handler = std::move(handler);
}

// Appends to any answers still queued instead of replacing them.
void Router::script(std::string method, std::string_view pattern, std::vector<Response> answers) {
    std::lock_guard lock(mutex_);
    auto& q = route_for(std::move(method), pattern).queue;
    for (auto& a : answers) q.push_back(std::move(a));
}

void Router::fallback(std::string method, std::string_view pattern, Response answer) {
    std::lock_guard lock(mutex_);
    route_for(std::move(method), pattern).fallback = std::move(answer);
}

void Router::keep_limit(std::string method, std::string_view pattern, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    route_for(std::move(method), pattern).keep_limit = bytes;
}

// Looks up by the pattern text exactly as registered, not by matching a path; an unknown route
// reports 0.
std::size_t Router::pending(std::string_view method, std::string_view pattern) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) {
        if (r->method == method && r->pattern.text() == pattern) return r->queue.size();
    }
    return 0;
}

// Injections form a queue and only the front one counts down, so an injection with skip 2 lets two
// requests through to routing and answers the third, while a second injection waits until the
// first is spent.
void Router::inject(Response answer, std::uint64_t skip) {
    std::lock_guard lock(mutex_);
    injections_.push_back({skip, std::move(answer)});
}

// The first route with this method whose pattern matches decides; with none the default limit
// applies.
std::uint64_t Router::keep_limit_for(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    Headers params;
    for (const auto& r : routes_) {
        if (r->method == method && r->pattern.match(path, params)) return r->keep_limit;
    }
    return kDefaultKeepLimit;
}

Response Router::answer(Request& req) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // A skip is counted before routing, so it is spent even when the request then ends in 404
        // or 405.
        if (!injections_.empty()) {
            auto& front = injections_.front();
            if (front.skip == 0) {
                Response r = std::move(front.answer);
                injections_.pop_front();
                return r;
            }
            --front.skip;
        }
        Route* found = nullptr;
        bool path_known = false;
        // Routes are tried in registration order and the first matching both path and method wins;
        // a path match with another method only marks the path known, which turns a 404 into a
        // 405.
        for (auto& r : routes_) {
            Headers params;
            if (!r->pattern.match(req.path, params)) continue;
            path_known = true;
            if (r->method == req.method) {
                found = r.get();
                req.params = std::move(params);
                break;
            }
        }
        if (found == nullptr) {
            if (path_known) {
                return Response::error(405, "VALIDATION_ERROR",
                                       fmt::format("method {} not allowed here", req.method));
            }
            return Response::error(404, "NOT_FOUND", fmt::format("no route for {}", req.path));
        }
        // Scripted answers come before the handler, so a route can have its next few replies
        // scripted and then return to its handler.
        if (!found->queue.empty()) {
            Response r = std::move(found->queue.front());
            found->queue.pop_front();
            return r;
        }
        if (!found->handler) {
            // The fallback is copied, not moved, so it answers every later request.
            if (found->fallback) return *found->fallback;
            return Response::error(500, "INTERNAL",
                                   fmt::format("scripted answers for {} {} are used up", req.method,
                                               found->pattern.text()));
        }
        // The handler is copied so it runs after the lock is released and does not hold up other
        // connections; req.params was already filled from the matched pattern.
        handler = found->handler;
    }
    return handler(req);
}

}  // namespace lodra::devserver
