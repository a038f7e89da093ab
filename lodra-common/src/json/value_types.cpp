/*
 * JSON codecs for ChunkHash, Timestamp and Uuid, each carried as a string. Reading rejects
 * non-strings with an invalid-type error, then parses the text. ChunkHash and Timestamp pass on
 * their parser's own message, while Uuid reports only a generic invalid value. Writing emits each
 * type's text form.
 */
#include "lodra/common/json/value_types.hpp"

namespace lodra::json {

bool Codec<ChunkHash>::read(Decoder& d, const Value& v, ChunkHash& out) {
    if (!v.is_string()) return d.invalid_type(v, "64 lowercase hex characters");
    auto h = ChunkHash::from_str(v.as_string());
    // Calls fail directly so the message names the bad length or character position.
    if (!h) return d.fail(v, h.error().to_string());
    out = *h;
    return true;
}

void Codec<ChunkHash>::write(Writer& w, const ChunkHash& h) { w.string(h.to_hex().as_str()); }

bool Codec<Timestamp>::read(Decoder& d, const Value& v, Timestamp& out) {
    if (!v.is_string()) return d.invalid_type(v, "an RFC 3339 timestamp");
    auto t = Timestamp::from_str(v.as_string());
    if (!t) return d.fail(v, std::string(to_string(t.error())));
    out = *t;
    return true;
}

void Codec<Timestamp>::write(Writer& w, Timestamp t) { w.string(t.to_rfc3339().as_str()); }

bool Codec<Uuid>::read(Decoder& d, const Value& v, Uuid& out) {
    if (!v.is_string()) return d.invalid_type(v, "a UUID string");
    auto u = Uuid::parse(v.as_string());
    if (!u) return d.invalid_value(v, "a UUID");
    out = *u;
    return true;
}

void Codec<Uuid>::write(Writer& w, const Uuid& u) { w.string(u.to_buf().as_str()); }

}  // namespace lodra::json
