/*
 * Measures how fast the project's JSON decoders turn a large server answer into typed records,
 * next to Boost.JSON parsing the same bytes into its own DOM. Each benchmark builds its input
 * once, before timing starts: synthetic nodes are encoded into a tree page or a change page, and
 * only the decode or parse runs inside the timed loop. Both sides report bytes of input per
 * second, so each pair of results compares directly.
 */
#include "lodra/common/types.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>

namespace {

using namespace lodra;

// Builds a distinct Uuid from a counter. A fixed nine-byte prefix comes first, then the low 56
// bits of n are written big-endian into bytes 9 to 15. For n = 258, the last two bytes are 0x01
// and 0x02 and the rest of the tail is zero.
Uuid uuid_n(std::uint64_t n) {
    Uuid::Bytes b{0x01, 0x90, 0xa5, 0xb2, 0x7c, 0x3d, 0x7e, 0x4f, 0x8a};
    for (int i = 0; i < 7; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(b);
}

// A node as a server sends it in a tree page or a change: most optional keys filled in.
Node node(std::uint64_t i) {
    Node n;
    n.id = uuid_n(i + 1000);
    n.space_id = uuid_n(1);
    n.parent_id = uuid_n(1000 + i / 50);
    n.name = "quarterly report " + std::to_string(i) + ".pdf";
    n.kind = i % 50 == 0 ? NodeKind::Folder : NodeKind::File;
    n.current_version_id = uuid_n(900'000 + i);
    n.size_bytes = 1'000'000 + i;
    n.content_hash = ChunkHash::of(std::string_view(n.name));
    n.mime_type = "application/pdf";
    // Times step by 1'000'003 microseconds per node, so node 2 sits at base + 2'000'006 and the
    // sub-second digits vary from node to node.
    n.modified_at = Timestamp(1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'003);
    n.created_at = n.modified_at;
    n.updated_at = n.modified_at;
    n.created_by_device_id = uuid_n(7);
    n.updated_by_device_id = uuid_n(8);
    n.can_modify = true;
    // Only every tenth node (0, 10, 20 and so on) carries a doc block, so the nested optional
    // record appears in some nodes and is absent in the rest.
    if (i % 10 == 0) {
        n.doc.emplace();
        n.doc->retain_until = Timestamp(1'900'000'000'000'000);
    }
    return n;
}

std::string tree_page(std::size_t n) {
    TreeResponse page;
    for (std::size_t i = 0; i < n; ++i) page.nodes.push_back(node(i));
    page.next_page_token = "eyJhZnRlciI6IjAxOTBhNWIyIn0";
    page.changelog_seq = 123456;
    return *json::encode(page);
}

std::string change_page(std::size_t n) {
    ChangesResponse page;
    // Each change pairs a sequence number starting at 1000 with an Update of node i. next_cursor
    // continues right after the last change, at 1000 + n for n changes.
    for (std::size_t i = 0; i < n; ++i) page.changes.push_back({1000 + i, ChangeOp::Update, node(i)});
    page.next_cursor = 1000 + n;
    page.has_more = true;
    return *json::encode(page);
}

// A decode failure marks the run as errored rather than reporting a time for work that failed.
// DoNotOptimize keeps the result from being discarded.
template <class T>
void decode_page(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = json::decode<T>(text);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Bytes processed is iterations times input size, the same formula as boost_parse, so both
    // report input throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void boost_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The decoders must stay within 3x of Boost.JSON's own parse of the same bytes into its DOM.
void BM_DecodeTreePage(benchmark::State& state) { decode_page<TreeResponse>(state, tree_page(5000)); }
// Uses the same page sizes as the decoders: 5000 nodes per tree page and 1000 changes per change
// page, built outside the timed loop.
void BM_BoostParseTreePage(benchmark::State& state) { boost_parse(state, tree_page(5000)); }
void BM_DecodeChangePage(benchmark::State& state) { decode_page<ChangesResponse>(state, change_page(1000)); }
void BM_BoostParseChangePage(benchmark::State& state) { boost_parse(state, change_page(1000)); }

BENCHMARK(BM_DecodeTreePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParseTreePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChangePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParseChangePage)->Unit(benchmark::kMillisecond);

}  // namespace
