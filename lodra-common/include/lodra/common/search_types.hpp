#pragma once

// The server's records of search: the hits of a query and the per-space feed of index
// snippets. Answers read with json::decode; writers exist for the development server.

#include "lodra/common/json/codec.hpp"
#include "lodra/common/json/value_types.hpp"
#include "lodra/common/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lodra {

struct SearchHit {
    Node node;
    double score = 0;
    std::optional<std::string> snippet;
    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct IndexSnippet {
    Uuid node_id;
    std::uint64_t seq = 0;  // not used by the client
    std::string summary;
    bool deleted = false;  // true: remove the node from the local index
    friend bool operator==(const IndexSnippet&, const IndexSnippet&) = default;
};

struct IndexSnippetsResponse {
    std::vector<IndexSnippet> snippets;
    std::uint64_t next_since = 0;
    bool has_more = false;
    friend bool operator==(const IndexSnippetsResponse&, const IndexSnippetsResponse&) = default;
};

}  // namespace lodra

template <>
struct lodra::json::Codec<lodra::SearchHit> {
    static bool read(Decoder& d, const Value& v, SearchHit& out);
    static void write(Writer& w, const SearchHit& x);
};

template <>
struct lodra::json::Codec<lodra::IndexSnippet> {
    static bool read(Decoder& d, const Value& v, IndexSnippet& out);
    static void write(Writer& w, const IndexSnippet& x);
};

template <>
struct lodra::json::Codec<lodra::IndexSnippetsResponse> {
    static bool read(Decoder& d, const Value& v, IndexSnippetsResponse& out);
    static void write(Writer& w, const IndexSnippetsResponse& x);
};
