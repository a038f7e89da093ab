/*
 * Tests the log sink hook. Records emitted with no sink, or after set_sink is given an empty
 * function, are not recorded, while an installed sink gets the message and its typed fields in
 * order. An exception from a sink does not leave the logging call. Each test resets the sink
 * before it ends, so a sink that throws or holds a reference to a local vector does not stay
 * installed.
 */
#include "lodra/common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lodra::log {
namespace {

TEST(Log, NothingRecordedWithoutSinkAndFieldsReachInstalledSink) {
    debug("before sink", {{"n", 1}});

    std::vector<std::string> seen;
    set_sink([&](const Record& r) {
        std::string line(r.message);
        for (const auto& f : r.fields) {
            line += ' ';
            line += f.name;
            line += '=';
            // Field values are a variant: string_view values are appended as they are and numbers
            // go through std::to_string, which gives the "status=503" form checked below.
            std::visit([&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) line += v;
                else line += std::to_string(v);
            }, f.value);
        }
        seen.push_back(line);
    });
    warn("request failed", {{"status", 503}, {"path", "spaces"}});
    set_sink({});
    debug("after sink");

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "request failed status=503 path=spaces");
}

TEST(Log, ThrowingSinkIsContained) {
    set_sink([](const Record&) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(warn("x"));
    set_sink({});
}

}  // namespace
}  // namespace lodra::log
