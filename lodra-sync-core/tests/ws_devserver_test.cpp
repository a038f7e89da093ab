// The WebSocket client against the devserver's push endpoint, without the push-channel task.
#include "lodra/core/remote/ws.hpp"
#include "coro_run.hpp"
#include "lodra/devserver/server.hpp"

#include <gtest/gtest.h>


#include <optional>

namespace lodra::remote::ws {
namespace {
namespace asio = boost::asio;

using test::run;

// Connects, authenticates with `token` and returns the first thing the server sends.
asio::awaitable<std::string> first_answer(std::uint16_t port, std::string token) {
    // Every failure is returned as its display text, so the test can compare the outcomes as plain
    // strings.
    const ServerUrl server{"", "127.0.0.1", port, false};
    const std::string path = "/api/v1/events";
    auto opened = co_await WebSocket::connect(server, tls::Config{}, path);
    if (!opened) co_return opened.error().to_string();
    const std::string auth = R"({"type":"auth","token":")" + token + R"("})";
    auto sent = co_await opened->send_text(auth);
    if (!sent) co_return sent.error().to_string();
    auto in = co_await opened->next();
    if (!in) co_return in.error().to_string();
    // A text message is returned as its text, and a close becomes "close " plus its code; this is
    // how the test tells the refusal reasons apart.
    std::string out = std::holds_alternative<Text>(*in) ? std::get<Text>(*in).text
                                                        : "close " + std::to_string(std::get<Close>(*in).code);
    // The client closes after every answer it receives, and the test expects the server to record
    // that close as the final 1000 for each connection.
    co_await opened->close();
    co_return out;
}

// A valid token gets auth_ok, a revoked one close 4403 and an unknown one close 4401; the
// devserver's records of the three connections are then checked in that order.
TEST(WsDevserver, AuthenticatesByDeviceToken) {
    devserver::Server server;
    const auto port = server.start();
    auto user = server.model().add_user("ws@example.com");
    const std::string good = server.model().issue_token(user.id);
    const std::string revoked = server.model().issue_token(user.id);
    server.model().revoke_token(revoked);

    EXPECT_EQ(run(first_answer(port, good)), R"({"type":"auth_ok"})");
    EXPECT_EQ(run(first_answer(port, revoked)), "close 4403");
    EXPECT_EQ(run(first_answer(port, "unknown")), "close 4401");

    // Waits until the server side has marked all three connections ended, since the client can
    // return before the server has finished.
    ASSERT_TRUE(server.push().wait_until([](const auto& cs) {
        return cs.size() == 3 && cs[0].ended && cs[1].ended && cs[2].ended;
    }));
    auto cs = server.push().connections();
    EXPECT_TRUE(cs[0].authenticated);
    EXPECT_EQ(cs[0].closes, std::vector<std::uint16_t>{1000});
    EXPECT_EQ(cs[1].closes, (std::vector<std::uint16_t>{4403, 1000}));
    EXPECT_EQ(cs[2].closes, (std::vector<std::uint16_t>{4401, 1000}));
    // An empty protocol_error for every connection means the devserver found nothing wrong in the
    // client's frames.
    for (const auto& c : cs) EXPECT_EQ(c.protocol_error, "");
}

}  // namespace
}  // namespace lodra::remote::ws
