/*
 * Tests Error's display texts and fmt formatting, which errors count as transient, conversions
 * from errno, curl and JSON failures, and exact text round trips for ErrorCode. Also checks that
 * LODRA_TRY passes the first failure up from nested Result calls.
 */
#include "lodra/core/error.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace lodra {
namespace {

// Each factory's to_string and its fmt formatting must give the same text.
TEST(Error, DisplayTexts) {
    struct Case {
        Error error;
        const char* text;
    } cases[] = {
        {Error::invalid("bad"), "invalid input: bad"},
        {Error::protocol("x"), "protocol: x"},
        {Error::network("timeout"), "network: timeout"},
        {Error::not_found("item 4"), "not found: item 4"},
        {Error::secret("locked"), "secret store: locked"},
        {Error::adapter("busy"), "platform adapter: busy"},
        {Error::hash_mismatch("assembled file"), "content hash mismatch for assembled file"},
        {Error::file_changed(), "file changed during upload"},
        {Error::file_in_use(), "file in use"},
        {Error::not_engine(), "this process does not run the engine for this connection"},
        {Error::cancelled(), "cancelled"},
        {Error::database("disk I/O error"), "database: disk I/O error"},
        {Error::read_only(), "server: READ_ONLY_SPACE: this folder is read-only"},
        {Error::name_taken("a.txt"), "server: NAME_TAKEN: \"a.txt\" already exists in this folder"},
        {Error::file_too_large(5000, 4096), "server: FILE_TOO_LARGE: file is 5000 bytes, the server accepts 4096"},
        {Error::legal_hold(), "server: LEGAL_HOLD: this is under a legal hold"},
        {Error::api({ErrorCode::Unknown, 418, "teapot", std::nullopt, {}}), "server: UNKNOWN: teapot"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// Server errors depend on both code and status. Conflict with 409 is not transient. Internal is
// transient even with status 200, and a 503 makes even NotFound transient. Unknown with 499 is
// not.
TEST(Error, Transience) {
    auto api = [](ErrorCode code, std::uint16_t status) {
        return Error::api({code, status, "m", std::nullopt, {}});
    };
    EXPECT_FALSE(api(ErrorCode::Conflict, 409).is_transient());
    EXPECT_TRUE(api(ErrorCode::Internal, 200).is_transient());
    EXPECT_TRUE(api(ErrorCode::NotFound, 503).is_transient());
    EXPECT_TRUE(api(ErrorCode::RateLimited, 429).is_transient());
    EXPECT_TRUE(api(ErrorCode::ChunkUnavailable, 404).is_transient());
    EXPECT_FALSE(api(ErrorCode::Unknown, 499).is_transient());

    // Errno values count as transient only for timeouts, would-block and interrupts; ENOENT is
    // final.
    EXPECT_FALSE(Error::io_errno(ENOENT).is_transient());
    EXPECT_TRUE(Error::io_errno(ETIMEDOUT).is_transient());
    EXPECT_TRUE(Error::io_errno(EWOULDBLOCK).is_transient());
    EXPECT_TRUE(Error::io_errno(EINTR).is_transient());
    EXPECT_TRUE(Error::network("x").is_transient());
    EXPECT_TRUE(Error::file_changed().is_transient());
    EXPECT_TRUE(Error::file_in_use().is_transient());
    for (const Error& e : {Error::database("x"), Error::protocol("x"), Error::invalid("x"),
                           Error::not_found("x"), Error::secret("x"), Error::adapter("x"),
                           Error::hash_mismatch("x"), Error::not_engine(), Error::cancelled()}) {
        EXPECT_FALSE(e.is_transient()) << e.to_string();
    }
}

// ENOENT maps to IoKind::NotFound. The text begins with the context, and rfind at position 0
// checks only that prefix, since the errno text after it may vary.
TEST(Error, IoCarriesKindAndContext) {
    Error e = Error::io_errno(ENOENT, "open /root/sync/a.txt");
    ASSERT_NE(e.as_io(), nullptr);
    EXPECT_EQ(e.as_io()->kind, IoKind::NotFound);
    EXPECT_EQ(e.to_string().rfind("i/o: open /root/sync/a.txt: ", 0), 0u) << e.to_string();
}

// The text is the curl library's message for the code and nothing more.
TEST(Error, CurlFailureNeverCarriesTheUrl) {
    Error e = Error::curl(CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(e.kind(), Error::Kind::Network);
    EXPECT_EQ(e.to_string(), std::string("network: ") + curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
}

// Matching is case-sensitive, so lower-case text gives Unknown. Each of the first 27 codes
// survives a round trip through its text.
TEST(Error, ErrorCodeTextIsExact) {
    EXPECT_EQ(error_code_from_text("CONFLICT"), ErrorCode::Conflict);
    EXPECT_EQ(error_code_from_text("conflict"), ErrorCode::Unknown);
    EXPECT_EQ(error_code_from_text("LOCKED"), ErrorCode::Locked);
    EXPECT_EQ(to_string(ErrorCode::Unknown), "UNKNOWN");
    for (int i = 0; i < 27; ++i) {
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_from_text(to_string(code)), code);
    }
}

Result<int> half(int v) {
    if (v % 2) return unexpected(Error::invalid("odd"));
    return v / 2;
}

// LODRA_TRY returns the first failure at once. quarter(6) halves to 3, and half(3) then fails with
// "odd".
Result<int> quarter(int v) {
    int h = LODRA_TRY(half(v));
    return LODRA_TRY(half(h));
}

TEST(Error, JsonFailuresBecomeProtocol) {
    auto r = json::parse("{\n  \"a\": x}");
    ASSERT_FALSE(r);
    Error e = Error::json(r.error());
    EXPECT_TRUE(e.is(Error::Kind::Protocol));
    EXPECT_EQ(e.to_string(), "protocol: syntax error at line 2 column 8");
    EXPECT_FALSE(e.is_transient());
    EXPECT_EQ(Error::json(json::WriteError{"cannot write text that is not valid UTF-8"}).to_string(),
              "protocol: cannot write text that is not valid UTF-8");
}

TEST(Error, ResultPropagation) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: odd");
}

}  // namespace
}  // namespace lodra
