#pragma once

// JSON forms of the shared value types, so records declare fields of these types directly.

#include "lodra/common/hash.hpp"
#include "lodra/common/json/codec.hpp"
#include "lodra/common/time.hpp"
#include "lodra/common/uuid.hpp"

namespace lodra::json {

// 64 lower-case hex characters; a bad text fails with the hash parser's own message.
template <>
struct Codec<ChunkHash> {
    static bool read(Decoder& d, const Value& v, ChunkHash& out);
    static void write(Writer& w, const ChunkHash& h);
};

// RFC 3339 text; written as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
template <>
struct Codec<Timestamp> {
    static bool read(Decoder& d, const Value& v, Timestamp& out);
    static void write(Writer& w, Timestamp t);
};

// Any standard UUID text form; written lower-case hyphenated.
template <>
struct Codec<Uuid> {
    static bool read(Decoder& d, const Value& v, Uuid& out);
    static void write(Writer& w, const Uuid& u);
};

}  // namespace lodra::json
