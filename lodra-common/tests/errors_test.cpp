/*
 * Exercises ErrorResponse::from_json on error envelopes: which bodies it accepts and how it maps
 * them, and the exact message, field path and position given for each body it refuses.
 */
#include "lodra/common/errors.hpp"

#include <gtest/gtest.h>

namespace lodra {
namespace {

// Unknown keys at either level are ignored, and code strings match case-sensitively. A code that
// matches no value becomes ErrorCode::Unknown instead of failing. Details are optional, and the
// third case keeps both repeated "a" members, so size() is 2.
TEST(ErrorEnvelope, Reads) {
    struct Case {
        const char* body;
        ErrorCode code;
        std::size_t details;
    } cases[] = {
        {R"({"error":{"code":"CONFLICT","message":"m"}})", ErrorCode::Conflict, 0},
        {R"({"error":{"code":"NAME_TAKEN","message":"m","details":{}}})", ErrorCode::NameTaken, 0},
        {R"({"x":[1],"error":{"y":{},"message":"m","code":"LOCKED","details":{"a":1,"a":2}}})", ErrorCode::Locked, 2},
        {R"({"error":{"code":"conflict","message":"m"}})", ErrorCode::Unknown, 0},
        {R"({"error":{"code":"SOMETHING_NEW","message":"m"}})", ErrorCode::Unknown, 0},
    };
    for (const auto& c : cases) {
        auto r = ErrorResponse::from_json(c.body);
        ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
        EXPECT_EQ(r->error.code, c.code) << c.body;
        EXPECT_EQ(r->error.message, "m");
        EXPECT_EQ(r->error.details.size(), c.details) << c.body;
    }
    // Generic details keep the last of repeated keys.
    auto r = ErrorResponse::from_json(cases[2].body);
    EXPECT_EQ(r->error.details.find("a")->as_int(), 2);
    EXPECT_EQ(to_string(ErrorCode::Unknown), "UNKNOWN");
}

// Refusals give the dotted path to the bad field and the 1-based column of the offending value. A
// missing field is reported at the object that lacks it, as at column 10 for the inner object.
// Null details are refused rather than treated as absent. A repeated message key fails, although
// repeated keys inside details pass.
TEST(ErrorEnvelope, Refuses) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"error":{"code":"CONFLICT","message":"m","details":null}})",
         "error.details: invalid type: null, expected a JSON object at line 1 column 53"},
        {R"({"error":{"code":5,"message":"m"}})",
         "error.code: invalid type: integer 5, expected an error code string at line 1 column 18"},
        {R"({"error":{"code":null,"message":"m"}})",
         "error.code: invalid type: null, expected an error code string at line 1 column 18"},
        {R"({"error":{"message":"m"}})", "error: missing field \"code\" at line 1 column 10"},
        {R"({"error":{"code":"INTERNAL"}})", "error: missing field \"message\" at line 1 column 10"},
        {R"({"message":"m"})", "missing field \"error\" at line 1 column 1"},
        {R"({"error":{"code":"INTERNAL","message":"m","message":"n"}})",
         "error: duplicate field \"message\" at line 1 column 53"},
        {R"({"error":{"code":"INTERNAL","message":"m","details":[]}})",
         "error.details: invalid type: a sequence, expected a JSON object at line 1 column 53"},
        {"<html>", "syntax error at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = ErrorResponse::from_json(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    }
}

}  // namespace
}  // namespace lodra
