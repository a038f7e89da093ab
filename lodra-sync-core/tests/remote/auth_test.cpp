/*
 * Checks the pure sign-in helpers without a server: building the browser ticket URL, validating a
 * device-flow start answer, taking the login out of an approved poll, the bounded set of pending
 * device flows, and the server's chunk parameters and file size limit. Each test feeds fixed
 * inputs placed around kNow and compares results or exact error values.
 */
#include "lodra/core/remote/auth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lodra::remote {
namespace {

const std::string kUrl = "http://127.0.0.1:8443";
const ServerUrl kServer = *ServerUrl::parse(kUrl);
// Timestamps count microseconds, so an "ahead" of 65'000'000 below means 65 s after kNow.
const Timestamp kNow(1'700'000'000'000'000);

TEST(TicketUrl, FormAndValidityWindow) {
    // 43 characters; together with the cases below, a ticket must be exactly 43 characters of
    // letters, digits, '-' and '_', and the last character matters: 'A' and 'w' pass, 'B' is
    // refused.
    const std::string a = std::string(42, 'x') + "A";
    struct Case {
        std::string ticket;
        std::int64_t ahead;  // microseconds from now to "expires_at"
        bool ok;
    } cases[] = {
        {a, 1, true},
        {a, 65'000'000, true},
        {std::string(21, '-') + std::string(21, '_') + "w", 30'000'000, true},
        {a, 0, false},
        {a, -1, false},
        {a, 65'000'001, false},
        {std::string(42, 'x') + "B", 1'000'000, false},
        {std::string(41, 'x') + "A", 1'000'000, false},
        {std::string(42, 'x') + "AA", 1'000'000, false},
        {std::string(41, 'x') + "+A", 1'000'000, false},
        {std::string(41, 'x') + "=A", 1'000'000, false},
    };
    for (const auto& c : cases) {
        // The window is open on the left and closed on the right: ahead 0 and -1 fail, 1 µs and
        // exactly 65 s pass, 65 s plus 1 µs fails.
        auto url = ticket_url(kServer, BrowserTicketResponse{c.ticket, Timestamp(kNow.micros() + c.ahead)}, kNow);
        if (c.ok) {
            ASSERT_TRUE(url) << c.ticket << " " << c.ahead;
            EXPECT_EQ(*url, kUrl + "/desktop#ticket=" + c.ticket);
        } else {
            ASSERT_FALSE(url) << c.ticket << " " << c.ahead;
            // Every refusal, whether of shape or of time, gives this same protocol error.
            EXPECT_EQ(url.error(), Error::protocol("invalid or expired browser login ticket"));
        }
    }
    // Far-apart times do not overflow.
    EXPECT_FALSE(ticket_url(kServer, BrowserTicketResponse{a, Timestamp::MAX}, Timestamp::MIN));
    // Both extremes must be refused rather than letting the difference wrap into the 65 s window.
    EXPECT_FALSE(ticket_url(kServer, BrowserTicketResponse{a, Timestamp::MIN}, Timestamp::MAX));
}

TEST(DeviceFlow, ChecksTheStartAnswerAndLimitsItsTimes) {
    // The server's own verification URL is ignored; the link is rebuilt from kServer and the user
    // code, and an interval of 0 is raised to 1 s.
    DeviceStartResponse start{"dc", "ABCD-1234", "https://elsewhere/device", Timestamp(kNow.micros() + 600'000'000), 0};
    auto flow = device_flow(kServer, start, kNow);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->verification_link, kUrl + "/app/device?code=ABCD-1234");
    EXPECT_EQ(flow->lifetime, std::chrono::seconds(600));
    EXPECT_EQ(flow->interval, std::chrono::seconds(1));

    // 61 s is clamped to 60 s, and a two-hour expiry is cut to one hour.
    start.interval_seconds = 61;
    start.expires_at = Timestamp(kNow.micros() + 7'200'000'000);
    EXPECT_EQ(device_flow(kServer, start, kNow)->interval, std::chrono::seconds(60));
    EXPECT_EQ(device_flow(kServer, start, kNow)->lifetime, std::chrono::hours(1));
    // An expiry already past gives a zero lifetime, not an error.
    start.expires_at = Timestamp(kNow.micros() - 1);
    EXPECT_EQ(device_flow(kServer, start, kNow)->lifetime, std::chrono::microseconds(0));

    // The user code must be four ASCII letters or digits, a hyphen, then four more; lower case
    // passes, as the next case shows.
    for (std::string code : {"ABCD1234", "ABCD-12345", "ABCD_1234", "ABC!-1234", "ABCD-123 ", "ÄBC-1234"}) {
        start.user_code = code;
        auto bad = device_flow(kServer, start, kNow);
        ASSERT_FALSE(bad) << code;
        EXPECT_EQ(bad.error(), Error::protocol("malformed device flow answer"));
    }
    start.user_code = "abcd-12zz";
    EXPECT_TRUE(device_flow(kServer, start, kNow));
    // An empty device code is refused as well.
    start.device_code.clear();
    EXPECT_FALSE(device_flow(kServer, start, kNow));
}

TEST(DeviceFlow, ApprovedPollNeedsItsLoginAndAtMostFourArePending) {
    auto missing = approved_login(DevicePollResponse{DevicePollStatus::Approved, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::protocol("approved device flow without login"));
    DeviceLoginResponse login;
    login.device_token = "t";
    EXPECT_EQ(approved_login(DevicePollResponse{DevicePollStatus::Approved, login})->device_token, "t");

    DeviceFlows flows;
    // Six flows added, four kept: "0" and "1", the earliest added, are the ones dropped.
    for (int i = 0; i < 6; ++i) flows.add(DeviceFlow{std::to_string(i), "ABCD-1234", "", {}, {}});
    EXPECT_EQ(flows.size(), 4u);
    EXPECT_FALSE(flows.find("1"));
    EXPECT_TRUE(flows.find("2"));
    flows.remove("2");
    EXPECT_FALSE(flows.find("2"));
    EXPECT_EQ(flows.size(), 3u);
}

TEST(ServerLimits, ChunkParametersAndFileSize) {
    ServerInfo info;
    // 1000 is not a power of two, so the whole parameter set is refused.
    info.chunk_min = 64;
    info.chunk_avg = 1000;
    info.chunk_max = 4096;
    EXPECT_EQ(engine_chunk_params(info).error(),
              Error::protocol("server announced unusable chunk parameters: chunk_avg must be a power of two "
                              "between 256 B and 4 MiB"));
    info.chunk_avg = 1024;
    // Accepted values pass through unchanged.
    EXPECT_EQ(*engine_chunk_params(info), (ChunkParams{64, 1024, 4096}));

    // A size equal to the limit passes; one byte over is an API error with code FileTooLarge and
    // HTTP status 413.
    EXPECT_TRUE(check_file_size(100, 100));
    auto big = check_file_size(101, 100);
    ASSERT_FALSE(big);
    ASSERT_TRUE(big.error().as_api());
    EXPECT_EQ(big.error().as_api()->code, ErrorCode::FileTooLarge);
    EXPECT_EQ(big.error().as_api()->status, 413);
    EXPECT_EQ(big.error().message(), "file is 101 bytes, the server accepts 100");
}

}  // namespace
}  // namespace lodra::remote
