#include "lodra/common/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

// g++ 12 reports moves of a Value holding a scalar as reads of the unused vector members
// of its variant (a known false positive at -O1 and above).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace lodra::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the tree from the parser's events. The events carry no positions, so the
// handler follows the tokens in the (already validated) text with a cursor of its own.
class Builder {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    explicit Builder(std::string_view text) : text_(text) {}

    Value take_root() { return std::move(root_); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code&) { return open(); }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        Object o;
        o.members().reserve(n);
        const std::size_t first = pending_.size() - n;
        for (std::size_t i = first; i < pending_.size(); ++i) o.members().push_back(std::move(pending_[i]));
        return close(Value(std::move(o)), first);
    }
    bool on_array_begin(boost::system::error_code&) { return open(); }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        Array a;
        a.reserve(n);
        const std::size_t first = pending_.size() - n;
        for (std::size_t i = first; i < pending_.size(); ++i) a.push_back(std::move(pending_[i].second));
        return close(Value(std::move(a)), first);
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_ = take(s);
        skip_string();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        std::string str = take(s);
        std::size_t at = skip_string();
        return add(Value(std::move(str)), at);
    }

    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        std::size_t at = skip_number();
        return add(Value(i), at);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        std::size_t at = skip_number();
        // Non-negative values that fit i64 are always Int, whatever the parser chose.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return add(Value(static_cast<std::int64_t>(u)), at);
        return add(Value(u), at);
    }
    bool on_double(double approx, boost::json::string_view, boost::system::error_code&) {
        std::size_t at = skip_number();
        // Convert the token ourselves: from_chars rounds correctly in every case.
        std::string_view tok = text_.substr(at, cursor_ - at);
        double d = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too large is not representable (the parser's own estimate is infinite);
            // too small reads as zero.
            if (std::isinf(approx)) return fail(fmt::format("number out of range: {}", tok), at);
            d = tok.front() == '-' ? -0.0 : 0.0;
        }
        return add(Value(d), at);
    }
    bool on_bool(bool b, boost::system::error_code&) {
        std::size_t at = next_token();
        cursor_ = at + (b ? 4 : 5);
        return add(Value(b), at);
    }
    bool on_null(boost::system::error_code&) {
        std::size_t at = next_token();
        cursor_ = at + 4;
        return add(Value(nullptr), at);
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // A failure of our own inside an event (the parser sees only a generic error).
    const std::string& failure() const { return failure_; }
    std::size_t failure_at() const { return failure_at_; }

private:
    // The text ending with `last`, joined to the parts gathered before it. Built at its exact
    // size when it came in one piece, which is the common case.
    std::string take(boost::json::string_view last) {
        if (buf_.empty()) return std::string(last.data(), last.size());
        buf_.append(last.data(), last.size());
        std::string out = std::move(buf_);
        buf_.clear();
        return out;
    }

    // Start of the next token: skips white space and the separators ':' and ','.
    std::size_t next_token() {
        while (cursor_ < text_.size() && (is_ws(text_[cursor_]) || text_[cursor_] == ':' || text_[cursor_] == ','))
            ++cursor_;
        return cursor_;
    }
    std::size_t skip_string() {
        std::size_t at = next_token();
        std::size_t i = at + 1;  // past the opening quote
        for (;;) {
            const void* q = std::memchr(text_.data() + i, '"', text_.size() - i);
            if (q == nullptr) {
                i = text_.size();
                break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(q) - text_.data());
            // Escaped when an odd number of backslashes stands right before it.
            std::size_t slashes = 0;
            while (text_[i - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) break;
            ++i;
        }
        cursor_ = i + 1;
        return at;
    }
    std::size_t skip_number() {
        std::size_t at = next_token();
        std::size_t i = at;
        while (i < text_.size()) {
            char c = text_[i];
            if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++i;
            else break;
        }
        cursor_ = i;
        return at;
    }

    // Children wait on one stack until their container ends; the parser then tells how many
    // there are, so each container is allocated once at its final size.
    bool open() {
        std::size_t at = next_token();
        cursor_ = at + 1;
        frames_.push_back(Frame{at, std::move(key_)});
        key_.clear();
        return true;
    }
    bool close(Value v, std::size_t first) {
        std::size_t at = next_token();
        cursor_ = at + 1;
        pending_.resize(first);
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        v.set_offset(f.offset);
        key_ = std::move(f.key);
        return attach(std::move(v));
    }
    bool add(Value v, std::size_t at) {
        v.set_offset(at);
        return attach(std::move(v));
    }
    bool attach(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        pending_.emplace_back(std::move(key_), std::move(v));
        key_.clear();
        return true;
    }
    bool fail(std::string message, std::size_t at) {
        failure_ = std::move(message);
        failure_at_ = at;
        return false;
    }

    struct Frame {
        std::size_t offset;
        std::string key;  // the key this container will be stored under in its parent
    };

    std::string_view text_;
    std::size_t cursor_ = 0;
    std::vector<Frame> frames_;
    std::vector<Object::Member> pending_;  // finished children of the open containers; keys empty in arrays
    std::string key_;
    std::string buf_;
    Value root_;
    std::string failure_;
    std::size_t failure_at_ = 0;
};

}  // namespace

std::string ReadError::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // count characters, not UTF-8 continuation bytes
        }
    }
    return {line, column};
}

Expected<Value, ReadError> parse(std::string_view text, const ReadLimits& limits) {
    if (text.size() > limits.max_bytes) {
        return unexpected(ReadError{
            fmt::format("document of {} bytes exceeds the limit of {} bytes", text.size(), limits.max_bytes)});
    }
    boost::json::parse_options opts;
    opts.max_depth = limits.max_depth;
    boost::json::basic_parser<Builder> parser(opts, text);
    boost::system::error_code ec;
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec) {
        // The parser stops after the first document; only white space may follow it.
        std::size_t rest = n;
        while (rest < text.size() && is_ws(text[rest])) ++rest;
        if (rest == text.size()) return parser.handler().take_root();
        auto [line, column] = line_column(text, rest);
        return unexpected(ReadError{"trailing characters after the document", line, column});
    }

    const Builder& h = parser.handler();
    std::string message;
    std::size_t at = n;
    if (!h.failure().empty()) {
        message = h.failure();
        at = h.failure_at();
    } else if (ec == boost::json::error::too_deep) {
        message = fmt::format("nesting deeper than {} levels", limits.max_depth);
    } else {
        message = ec.message();
    }
    auto [line, column] = line_column(text, at);
    return unexpected(ReadError{std::move(message), line, column});
}

}  // namespace lodra::json
