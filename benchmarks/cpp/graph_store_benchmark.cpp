// The graph store's batch path: DynamicGraph::apply of batches of random adds and removals on an R-MAT
// graph (record by record below 256 records, by net changes above), and the bulk build of a whole
// R-MAT edge list into an empty graph. KELVANE_BENCH_SCALE sets the R-MAT scale (default 16).
#include <benchmark/benchmark.h>

#include <kelvane/graph/dynamic_graph.hpp>
#include <kelvane/graph/weighted_dynamic_graph.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench_graphs.hpp"

namespace {

// Measures the graph store alone, with no analysis attached. The apply benchmarks load the shared
// edge list into a graph, prepare a ring of batches and time only the walk around it, where every
// second batch takes back the edge changes of the one before. The bulk build prepares a single
// batch and times filling a new graph with it.
int scale() {
  const char* text = std::getenv("KELVANE_BENCH_SCALE");
  return text != nullptr ? std::atoi(text) : 16;
}

const std::vector<std::pair<kelvane::VertexId, kelvane::VertexId>>& edges() {
  static const auto rmat = bench::rmat_edges(scale(), 16);
  return rmat;
}

// Batches cycle through a ring made before the timing starts, each undone by the next.
std::vector<kelvane::UpdateBatch> batch_ring(std::size_t size, std::size_t vertices, bool directed) {
  // Larger batches get fewer pairs, which bounds the memory of the ring: 2^21 / size, held between
  // 1 and 32. Size 65536 gives exactly 32 pairs, or 64 batches, while 2^18 would give 8. The size
  // must not be zero, since it divides.
  const std::size_t pairs = std::max<std::size_t>(1, std::min<std::size_t>(32, (std::size_t{1} << 21) / size));
  return bench::changing_ring(pairs, size, vertices, edges(), directed);
}

void GraphApplyBatch(benchmark::State& state, bool directed) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t vertices = std::size_t{1} << scale();
  kelvane::DynamicGraph graph(vertices, directed);
  // The initial load stays outside the timed loop.
  graph.apply(bench::batch_of(edges()));
  // The ring takes the graph's own directedness, so that its idea of a distinct edge agrees with
  // the store's.
  const std::vector<kelvane::UpdateBatch> ring = batch_ring(size, vertices, directed);
  std::size_t next = 0;
  for (auto _ : state) {
    graph.apply(ring[next]);
    next = (next + 1) % ring.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void GraphBulkBuild(benchmark::State& state, bool directed) {
  const kelvane::UpdateBatch all = bench::batch_of(edges());
  for (auto _ : state) {
    // Starting from zero vertices puts growing the vertex range inside the timing, along with the
    // graph's destruction.
    kelvane::DynamicGraph graph(0, directed);
    graph.apply(all);
    benchmark::DoNotOptimize(graph.version());
  }
  // Counts the records handed in, repeats and self-loops included, not the distinct edges stored.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.updates.size()));
}

void WeightedGraphApplyBatch(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t vertices = std::size_t{1} << scale();
  kelvane::WeightedDynamicGraph graph(vertices, false);
  kelvane::WeightedUpdateBatch all;
  std::uint64_t w = 0;
  for (const auto& [u, v] : edges()) all.add(u, v, 1 + (++w % 64));
  graph.apply(all);
  std::vector<kelvane::WeightedUpdateBatch> ring;
  for (const kelvane::UpdateBatch& batch : batch_ring(size, vertices, false)) {
    kelvane::WeightedUpdateBatch weighted;
    for (const kelvane::EdgeUpdate& update : batch.updates) {
      if (update.kind == kelvane::UpdateKind::add) {
        // Weights stay within 1 to 64 and continue the load's count, so an edge added back may
        // carry a different weight than before.
        weighted.add(update.u, update.v, 1 + (++w % 64));
      } else {
        weighted.remove(update.u, update.v);
      }
    }
    ring.push_back(std::move(weighted));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    graph.apply(ring[next]);
    next = (next + 1) % ring.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// The sizes are 16, 256, 4096 and 65536, so 16 falls below the 256-record switch. The captured
// flag becomes the directed parameter and the word before it part of the benchmark's name.
BENCHMARK_CAPTURE(GraphApplyBatch, undirected, false)->RangeMultiplier(16)->Range(16, 1 << 16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GraphApplyBatch, directed, true)->RangeMultiplier(16)->Range(16, 1 << 16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GraphBulkBuild, undirected, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GraphBulkBuild, directed, true)->Unit(benchmark::kMillisecond);
// Stops at 4096 records, giving the sizes 16, 256 and 4096.
BENCHMARK(WeightedGraphApplyBatch)->RangeMultiplier(16)->Range(16, 1 << 12)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
