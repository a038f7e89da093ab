/*
 * Tests the API client's chunk calls against the development server and chunk store that
 * ApiFixture provides: batched existence checks, PUT uploads streamed from a byte range of a file,
 * and ranged GET downloads authorised by a grant. Each test runs a call to completion through
 * run() and then checks both the result and the server recorder. The request count in the recorder
 * shows which bad inputs are refused before anything is sent and which answers were retried.
 * write_file places a chunk at a chosen offset inside a larger file, body_of drains a streamed
 * answer, and HoldingPace lets a test stall an upload partway through its body.
 */
#include "api_fixture.hpp"
#include "../temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <mutex>

namespace lodra::testing {
namespace {

using devserver::ChunkFault;
using devserver::Response;

// Each test gets its own temporary directory, and every test that writes a file uses the same name
// "f" inside it.
class ChunkCallsTest : public ApiFixture {
protected:
    // A file whose bytes [offset, offset + n) are the returned chunk.
    std::string write_file(std::uint64_t offset, std::size_t n) {
        // The file holds offset + n bytes, so the chunk is always its tail. For example, offset
        // 100 with n 8,388,608 gives a file of 8,388,708 bytes.
        std::string bytes(offset + n, '\0');
        // Bytes depend on their position, so reading from the wrong offset would change the chunk
        // and therefore its hash.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        std::ofstream(dir / "f", std::ios::binary) << bytes;
        return bytes.substr(offset);
    }

    std::string path() const { return (dir / "f").string(); }

    // The whole body of a chunk answer, read piece by piece with the pieces handed back.
    std::string body_of(remote::http::Response& r) {
        // Each finished piece is passed back into the next read_some call as `spent`, so the
        // reader can reuse its buffer instead of allocating a new one.
        return run([](remote::http::Response& r) -> boost::asio::awaitable<std::string> {
            std::string all, spent;
            for (;;) {
                Result<std::string> piece = co_await r.read_some(std::move(spent));
                EXPECT_TRUE(piece) << piece.error().to_string();
                // An empty piece marks the end of the body. On an error the test has already
                // failed, and the bytes gathered so far are returned.
                if (!piece || piece->empty()) co_return all;
                all += *piece;
                spent = std::move(*piece);
            }
        }(r));
    }

    // This directory is removed when the fixture is destroyed, together with the file written into
    // it.
    test::TempDir dir;
};

TEST_F(ChunkCallsTest, CheckSendsOneRequestForUpTo1000Hashes) {
    // An empty list yields no missing hashes. The recorder check below shows this is done without
    // a request.
    EXPECT_TRUE(run(api->chunks_check({}))->missing.empty());
    std::vector<ChunkHash> too_many(1001, ChunkHash::of("x"));
    auto refused = run(api->chunks_check(too_many));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "at most 1000 hashes per check");
    // Nothing has reached the server yet: both the empty check and the 1001-hash check were
    // answered locally.
    EXPECT_EQ(server.recorder().size(), 0u);

    const ChunkHash have = chunks.put("have");
    std::vector<ChunkHash> hashes;
    for (int i = 0; i < 999; ++i) hashes.push_back(ChunkHash::of(std::to_string(i)));
    // 999 generated hashes plus the one stored chunk make exactly 1000, the most one check
    // accepts.
    hashes.insert(hashes.begin() + 500, have);
    auto r = run(api->chunks_check(hashes));
    ASSERT_TRUE(r) << r.error().to_string();
    hashes.erase(hashes.begin() + 500);
    // The answer lists every hash the store lacks, in the order it was sent, with only the stored
    // one left out.
    EXPECT_EQ(r->missing, hashes);
    EXPECT_EQ(server.recorder().size(), 1u);
}

TEST_F(ChunkCallsTest, PutStreamsTheFileRangeOnEveryAttempt) {
    const std::string chunk = write_file(100, 8'388'608);
    const ChunkHash h = ChunkHash::of(chunk);
    // A single injected 503 forces exactly one retry of the upload.
    server.router().inject(Response::error(503, "UNAVAILABLE", "busy"));
    auto r = run(api->put_chunk(h, path(), 100, chunk.size()));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(chunks.has(h));
    EXPECT_EQ(*chunks.get(h), chunk);
    auto puts = requests();
    // Two PUTs were sent: the refused one and the retry.
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& p : puts) {
        EXPECT_EQ(p.method, "PUT");
        EXPECT_EQ(p.path, "/api/v1/chunks/" + h.to_string());
        EXPECT_EQ(p.header("Content-Length"), "8388608");
        EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(p.body_size, chunk.size());
    }
    // Matching checksums show the retry read the same file range again rather than sending a
    // truncated or empty body.
    EXPECT_EQ(puts[0].body_checksum, puts[1].body_checksum);

    // Zero bytes and one byte over 8 MiB are the two values just outside the accepted size range.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{8'388'609}}) {
        auto refused = run(api->put_chunk(h, path(), 0, bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "chunk size must be 1 byte to 8 MiB");
    }
    // The out-of-range sizes added no requests beyond the two PUTs above.
    EXPECT_EQ(server.recorder().size(), 2u);
}

// Lets 1000 bytes through, then holds the body until the test releases it.
class HoldingPace : public remote::http::BodyPace {
public:
    // The total granted stays within a 1000-byte budget until release(). When the budget is used
    // up, every further call grants 0 bytes.
    std::size_t allow(std::size_t want) override {
        std::lock_guard lock(mutex);
        if (released) return want;
        std::size_t n = std::min(want, budget);
        budget -= n;
        return n;
    }
    // The transport's resume callback is handed to the test through the promise, so the test
    // thread decides when the body may continue.
    void when_ready(std::function<void()> resume) override {
        std::lock_guard lock(mutex);
        held.set_value(std::move(resume));
    }
    // `released` is set under the lock before resume() runs. Any allow() call triggered by the
    // resume therefore grants the full amount requested.
    void release(std::function<void()> resume) {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        resume();
    }

    std::mutex mutex;
    std::size_t budget = 1000;
    bool released = false;
    std::promise<std::function<void()>> held;
};

TEST_F(ChunkCallsTest, PutBodyWaitsForItsPace) {
    const std::string chunk = write_file(0, 300'000);
    const ChunkHash h = ChunkHash::of(chunk);
    auto pace = std::make_shared<HoldingPace>();
    auto done = boost::asio::co_spawn(io.context(), api->put_chunk(h, path(), 0, chunk.size(), pace),
                                      boost::asio::use_future);
    // Blocks until the transport has used up the 1000-byte budget of a 300,000-byte body and
    // stopped to wait.
    auto resume = pace->held.get_future().get();  // the transport holds the body
    // While the body is held, the server has recorded no request and the chunk is not stored.
    EXPECT_EQ(server.recorder().size(), 0u);
    EXPECT_FALSE(chunks.has(h));
    pace->release(std::move(resume));
    auto r = done.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*chunks.get(h), chunk);
}

TEST_F(ChunkCallsTest, PutOfChangedBytesIsRefusedWithHashMismatch) {
    const std::string chunk = write_file(0, 1000);
    auto r = run(api->put_chunk(ChunkHash::of("something else"), path(), 0, 1000));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_api(ErrorCode::ChunkHashMismatch));
    EXPECT_EQ(server.recorder().size(), 1u);
}

TEST_F(ChunkCallsTest, GetSendsTheGrantAndAsksForRangesOnlyPastZero) {
    std::string bytes(10'000, 'q');
    // Bytes vary by position, so comparing the tail also checks that the download starts at the
    // right offset.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    const ChunkHash h = chunks.put(bytes);
    const std::string grant = chunks.issue_grant({h});

    auto whole = run(api->get_chunk(h, grant, 0));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(body_of(*whole), bytes);
    auto tail = run(api->get_chunk(h, grant, 4096));
    ASSERT_TRUE(tail) << tail.error().to_string();
    EXPECT_EQ(tail->status(), 206);
    EXPECT_EQ(body_of(*tail), bytes.substr(4096));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("X-Chunk-Grant"), grant);
    // Offset 0 sends no Range header and gets a 200. Offset 4096 asks for "bytes=4096-" and gets a
    // 206.
    EXPECT_FALSE(sent[0].header("Range"));
    EXPECT_EQ(sent[1].header("Range"), "bytes=4096-");

    // With this fault the server answers a ranged request with a full 200. The client must reject
    // that answer instead of passing on bytes that start at 0.
    chunks.fault_next_get(ChunkFault::ignore_range());
    auto ignored = run(api->get_chunk(h, grant, 4096));
    ASSERT_FALSE(ignored);
    EXPECT_EQ(ignored.error().to_string(), Error::protocol("server ignored the Range header").to_string());
    // The same fault does no harm at offset 0, because a full body is exactly what that call asked
    // for.
    chunks.fault_next_get(ChunkFault::ignore_range());
    EXPECT_TRUE(run(api->get_chunk(h, grant, 0)));
    EXPECT_EQ(server.recorder().size(), 4u);  // the refused 200 was not retried
}

TEST_F(ChunkCallsTest, GetRetriesUnavailableChunksButNotBadGrants) {
    const ChunkHash h = chunks.put("abc");
    const std::string grant = chunks.issue_grant({h});
    // A single unavailable answer is retried, so the call succeeds on the second request.
    chunks.fault_next_get(ChunkFault::unavailable());
    auto r = run(api->get_chunk(h, grant, 0));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(body_of(*r), "abc");
    EXPECT_EQ(server.recorder().size(), 2u);

    // An unknown grant is sent once and its refusal is not retried, which brings the count to
    // three.
    auto bad = run(api->get_chunk(h, "stale", 0));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_api(ErrorCode::ChunkGrantInvalid));
    EXPECT_EQ(server.recorder().size(), 3u);
}

TEST_F(ChunkCallsTest, GrantWithControlCharactersIsNeverSent) {
    const ChunkHash h = chunks.put("abc");
    // Cases are CR LF header injection, a bare LF, an embedded NUL (hence the explicit length of
    // 3) and DEL. Each is refused before a connection is made.
    for (std::string grant : {std::string("g\r\nX-Evil: 1"), std::string("g\n"), std::string("g\0h", 3),
                              std::string("g\x7f")}) {
        auto r = run(api->get_chunk(h, grant, 0));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_api(ErrorCode::ChunkGrantInvalid));
    }
    EXPECT_EQ(server.recorder().size(), 0u);
}

}  // namespace
}  // namespace lodra::testing
