/*
 * JSON codecs for search hits and pages of index snippets. Each type has one field table built at
 * namespace scope that pairs JSON keys with members. Each Codec read and write forwards to that
 * table, so the table alone decides the wire format.
 */
#include "lodra/common/search_types.hpp"

namespace lodra {
namespace {

using json::field;
using json::record;

const auto kSearchHit = record<SearchHit>("struct SearchHit", field("node", &SearchHit::node),
                                          field("score", &SearchHit::score), field("snippet", &SearchHit::snippet));

// The quoted strings are the wire names. Renaming a member leaves the JSON unchanged, but editing
// a key string changes what is read and written.
const auto kIndexSnippet = record<IndexSnippet>(
    "struct IndexSnippet", field("node_id", &IndexSnippet::node_id), field("seq", &IndexSnippet::seq),
    field("summary", &IndexSnippet::summary), field("deleted", &IndexSnippet::deleted));

// next_since and has_more travel with each page of snippets, so a caller can tell whether to ask
// for more and from where.
const auto kIndexSnippets = record<IndexSnippetsResponse>(
    "struct IndexSnippetsResponse", field("snippets", &IndexSnippetsResponse::snippets),
    field("next_since", &IndexSnippetsResponse::next_since), field("has_more", &IndexSnippetsResponse::has_more));

}  // namespace

bool json::Codec<SearchHit>::read(Decoder& d, const Value& v, SearchHit& out) { return kSearchHit.read(d, v, out); }
void json::Codec<SearchHit>::write(Writer& w, const SearchHit& x) { kSearchHit.write(w, x); }

bool json::Codec<IndexSnippet>::read(Decoder& d, const Value& v, IndexSnippet& out) {
    return kIndexSnippet.read(d, v, out);
}
void json::Codec<IndexSnippet>::write(Writer& w, const IndexSnippet& x) { kIndexSnippet.write(w, x); }

bool json::Codec<IndexSnippetsResponse>::read(Decoder& d, const Value& v, IndexSnippetsResponse& out) {
    return kIndexSnippets.read(d, v, out);
}
void json::Codec<IndexSnippetsResponse>::write(Writer& w, const IndexSnippetsResponse& x) {
    kIndexSnippets.write(w, x);
}

}  // namespace lodra
