#pragma once

#include "lodra/common/expected.hpp"
#include "lodra/common/json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace lodra::json {

// A failure to read JSON: bad syntax, or a document that does not have the form a
// decoder expects. `message` names the path inside the document when there is one.
// Errors of decoding an already parsed tree carry no position (line 0).
struct ReadError {
    std::string message;
    std::size_t line = 0;    // 1-based; 0 when unknown
    std::size_t column = 0;  // 1-based, in characters

    // "<message> at line L column C", or just the message without a position.
    std::string to_string() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

struct ReadLimits {
    // Callers cap bodies themselves; this only refuses absurd input.
    std::size_t max_bytes = std::size_t{256} << 20;
    // Nesting of arrays and objects; keeps tree building and decoding off deep stacks.
    std::size_t max_depth = 128;
};

// Parses one JSON document (RFC 8259, valid UTF-8, nothing but white space after it)
// into a tree that keeps key order and repeated keys. Integers keep their exact value.
Expected<Value, ReadError> parse(std::string_view text, const ReadLimits& limits = {});

// 1-based line and column (in characters) of a byte offset in `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

}  // namespace lodra::json
