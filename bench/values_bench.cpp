/*
 * Microbenchmarks for value types that a sync client handles in bulk: hash hex formatting and
 * parsing, RFC 3339 timestamp formatting and parsing, id generation, and raw BLAKE3 throughput.
 * Each parse benchmark prepares its text once outside the loop, so only the parse itself is timed.
 */
#include "lodra/common/hash.hpp"
#include "lodra/common/ids.hpp"
#include "lodra/common/time.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using lodra::ChunkHash;
using lodra::Timestamp;

void BM_HexFormat(benchmark::State& state) {
    const auto h = ChunkHash::of(std::string_view("chunk"));
    for (auto _ : state) benchmark::DoNotOptimize(h.to_hex());
}
BENCHMARK(BM_HexFormat);

void BM_HexParse(benchmark::State& state) {
    const auto hex = ChunkHash::of(std::string_view("chunk")).to_hex();
    for (auto _ : state) benchmark::DoNotOptimize(ChunkHash::from_str(hex.as_str()));
}
BENCHMARK(BM_HexParse);

void BM_Rfc3339Format(benchmark::State& state) {
    Timestamp t(1'709'208'000'123'456);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.to_rfc3339());
        // Advancing the time by 1'000'003 µs on each pass means the formatter never sees the same
        // value twice in a row.
        t = Timestamp(t.micros() + 1'000'003);
    }
}
BENCHMARK(BM_Rfc3339Format);

void BM_Rfc3339Parse(benchmark::State& state) {
    const auto text = Timestamp(1'709'208'000'123'456).to_rfc3339();
    for (auto _ : state) benchmark::DoNotOptimize(Timestamp::from_str(text.as_str()));
}
BENCHMARK(BM_Rfc3339Parse);

void BM_NewId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(lodra::ids::new_id());
}
BENCHMARK(BM_NewId);
// Registered a second time with four threads to measure new_id under concurrent callers, next to
// the single-threaded run.
BENCHMARK(BM_NewId)->Threads(4);

// Single-threaded BLAKE3 throughput, to set beside `b3sum --num-threads 1` on the same bytes.
void BM_Blake3_256MiB(benchmark::State& state) {
    // 256 shifted left by 20 is 256 MiB. The fill loop gives varied byte values before any timing
    // begins.
    std::vector<std::uint8_t> data(std::size_t{256} << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (auto _ : state) benchmark::DoNotOptimize(ChunkHash::of(std::span(data)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// MinTime of three seconds lets several passes over this large input be timed.
BENCHMARK(BM_Blake3_256MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
