#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lodra::devserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One received request, as handlers see it and as the recorder keeps it.
struct Request {
    std::string method;  // "GET", "PUT", ...
    std::string target;  // path and query as sent
    std::string path;
    std::string query;   // after "?", without it; empty when none
    Headers headers;     // in received order, names as sent
    std::string body;    // the bytes when body_kept, else empty
    bool body_kept = true;
    std::uint64_t body_size = 0;
    std::uint64_t body_checksum = 0;  // Checksum of all body bytes, kept or not
    Headers params;      // path parameters of the matched route ("{id}" -> "id")

    // First header with this name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace lodra::devserver
