/*
 * Measures JSON decoding and encoding of 5,000 Item records built by items(n): each has its own
 * id, name, size, timestamp and hash, but all share one parsed node id, which also serves as the
 * space id. Decoding reads text encoded once before the loop. Encoding writes into one string
 * reused across iterations, and the bytes reported come from that string's final size.
 */
#include "lodra/core/types.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace lodra;

std::vector<Item> items(std::size_t n) {
    std::vector<Item> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Item& it = out[i];
        it.id = ItemId(static_cast<std::int64_t>(i + 1));
        it.node_id = *Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
        it.space_id = *it.node_id;
        it.parent_id = ItemId(1);
        it.name = "report " + std::to_string(i) + ".pdf";
        it.size = 1'000'000 + i;
        it.modified_at = Timestamp(1'700'000'000'000'000 + static_cast<std::int64_t>(i));
        // Hashing the name gives every item a different hash.
        it.content_hash = ChunkHash::of(std::string_view(it.name));
        it.path = "Team/Reports/" + it.name;
    }
    return out;
}

// A page of records the size of a large server answer, read from text and written back.
void BM_DecodeItems(benchmark::State& state) {
    const std::string text = *json::encode(items(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(json::decode<std::vector<Item>>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeItems)->Arg(5000);

void BM_EncodeItems(benchmark::State& state) {
    const auto list = items(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(json::encode_into(list, out));
        // Makes the writes into out count as observed, so the encoding is not optimised away.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeItems)->Arg(5000);

}  // namespace
