/*
 * Gives remote API tests a running devserver with a chunk store and one user, plus an ApiClient
 * signed in as that user with a token the server issued for them. SetUp installs the chunk routes
 * and starts the server, then parses its base URL, adds the user and builds the client. TearDown
 * shuts the client down before stopping the server. Tests drive client coroutines through run on
 * the fixture's IoThread and read what the server received through requests.
 */
#pragma once

#include "lodra/core/remote/client.hpp"
#include "lodra/core/rt/clock.hpp"
#include "lodra/devserver/chunks.hpp"
#include "lodra/devserver/server.hpp"
#include "../support/io_thread.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lodra::testing {

// The same text as the "id" field written by node_json, so a node parsed from that record can be
// compared with node_id().
inline constexpr std::string_view kNodeId = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71";

// A node record as the server writes it.
inline std::string node_json(std::string_view extra = {}) {
    // extra is inserted just before the closing brace, so a non-empty extra must start with a
    // comma for the record to stay valid JSON.
    return std::string(R"({"id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a71","space_id":"0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a72",)"
                       R"("name":"a.txt","kind":"file","size_bytes":3,"modified_at":"2024-01-02T03:04:05Z",)"
                       R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z")") +
           std::string(extra) + "}";
}

// Dereferences the parse result without a check; it relies on kNodeId being a well-formed id.
inline Uuid node_id() { return *Uuid::parse(kNodeId); }

// A devserver with a chunk store and a signed-in user, and an API client for it whose retries
// do not wait (zero back-off), so tests of retried calls run at once.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        chunks.install(server.router());
        server.start();
        auto url = remote::ServerUrl::parse(server.base_url());
        // An ASSERT in a void SetUp only returns early, so api can stay null; TearDown allows for
        // that.
        ASSERT_TRUE(url) << url.error().to_string();
        const auto user = server.model().add_user("a@example.org");
        user_id = user.id;
        remote::ClientConfig config;
        // Zero base and ceiling make every retry back-off zero, so retried calls never wait on the
        // clock.
        config.retry_base = std::chrono::nanoseconds(0);
        config.retry_max = std::chrono::nanoseconds(0);
        auto c = remote::ApiClient::create(io.executor(), *url, remote::Token::make(server.model().issue_token(user.id)),
                                           config, clock);
        ASSERT_TRUE(c) << c.error().to_string();
        api = *c;
    }

    void TearDown() override {
        // api is null when SetUp stopped at an assertion before the client was built.
        if (api) api->shutdown();
        server.stop();
    }

    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return io.run(std::move(a));
    }

    const std::vector<devserver::Request> requests() { return server.recorder().all(); }

    devserver::Server server;
    // Declared after server so that server.model() already exists when the chunk store is
    // constructed.
    devserver::ChunkStore chunks{server.model()};
    rt::ManualClock clock;
    IoThread io;
    std::shared_ptr<remote::ApiClient> api;
    std::string user_id;
};

}  // namespace lodra::testing
