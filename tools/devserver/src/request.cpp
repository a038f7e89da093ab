/*
 * Looks up request headers by name ignoring ASCII case and path parameters by exact name; each
 * lookup scans in order and returns the first hit.
 */
#include "lodra/devserver/request.hpp"

namespace lodra::devserver {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Only A to Z fold to lower case by adding 32; other bytes, non-ASCII included, must match
        // exactly, so "Content-Type" equals "content-type".
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

// Counts every header with that name, so a header sent twice gives 2 where header() returns only
// the first value.
std::size_t Request::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
    return n;
}

std::optional<std::string> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return std::nullopt;
}

}  // namespace lodra::devserver
