// Each analysis's apply (the graph's batch plus the repair) on an R-MAT graph under batches of random
// adds and removals, beside the full recompute it saves. KELVANE_BENCH_SCALE sets the R-MAT scale
// (default 16, edge factor 16); every analysis has a graph of its own.
#include <benchmark/benchmark.h>

#include <kelvane/kelvane.hpp>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "bench_graphs.hpp"

namespace {

using kelvane::DynamicGraph;

// Times how quickly each analysis follows graph changes against doing its whole work again. The
// benchmarks share one edge list, drawn on first use, and each loads it into a graph of its own
// and binds the analysis before its timed loop starts. Repair runs then step through a prepared
// ring of batches, so graph and analysis move together from one batch to the next. The full runs
// leave the graph unchanged and either call recompute or construct the analysis anew in each
// iteration.
int scale() {
  const char* text = std::getenv("KELVANE_BENCH_SCALE");
  return text != nullptr ? std::atoi(text) : 16;
}

// The function-local static is drawn once per process, so later callers get the same vector by
// reference and the scale is fixed from then on. At scale 16 it holds 16 * 65536 = 1048576 pairs,
// repeats and self-loops among them.
const std::vector<std::pair<kelvane::VertexId, kelvane::VertexId>>& edges() {
  static const auto rmat = bench::rmat_edges(scale(), 16);
  return rmat;
}

std::unique_ptr<DynamicGraph> rmat_graph(bool directed) {
  // An R-MAT id has as many bits as the scale, so 1 << scale vertices cover every id in the edge
  // list: 0 to 65535 at scale 16.
  auto graph = std::make_unique<DynamicGraph>(std::size_t{1} << scale(), directed);
  graph->apply(bench::batch_of(edges()));
  return graph;
}

// 32 batches, each undone by the next: every pass over the ring repairs the same changes.
std::vector<kelvane::UpdateBatch> batch_ring(std::size_t size, bool directed) {
  // 16 pairs of batch and inverse make the 32. The directed flag has to match the graph's:
  // undirected keys treat (u, v) and (v, u) as one edge, which keeps a batch from adding the
  // reverse of an edge already held.
  return bench::changing_ring(16, size, std::size_t{1} << scale(), edges(), directed, 0.5, 11);
}

// Times analysis.apply over the ring of batches of state.range(0) records.
template <class Analysis, class Apply>
void time_repair(benchmark::State& state, Analysis& analysis, Apply apply, bool directed = false) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // Built before the loop, so drawing the batches is not timed.
  const std::vector<kelvane::UpdateBatch> ring = batch_ring(size, directed);
  std::size_t next = 0;
  for (auto _ : state) {
    apply(analysis, ring[next]);
    // Order matters: an odd entry undoes the even one before it, so the walk starts at 0 and skips
    // nothing. Stopping in mid-ring does no harm, as the caller's graph ends with the run.
    next = (next + 1) % ring.size();
  }
  // Items are update records, so the reported rate is records per second and can be compared
  // across batch sizes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Passes the batch alone, so an apply with further parameters runs on its defaults.
const auto plain_apply = [](auto& analysis, const kelvane::UpdateBatch& batch) { analysis.apply(batch); };

void BFSRepair(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalBFS<DynamicGraph> bfs(*graph, 0);
  time_repair(state, bfs, plain_apply);
}
void BFSRecompute(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalBFS<DynamicGraph> bfs(*graph, 0);
  for (auto _ : state) bfs.recompute();
}

void ComponentsRepair(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalComponents<DynamicGraph> components(*graph);
  time_repair(state, components, plain_apply);
}
void ComponentsConstruction(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  for (auto _ : state) {
    // Building the object is the full computation being timed; its destruction falls inside the
    // iteration too. Reading a result through DoNotOptimize keeps the compiler from discarding the
    // work.
    kelvane::BasicIncrementalComponents<DynamicGraph> components(*graph);
    benchmark::DoNotOptimize(components.tracked_vertex_count());
  }
}

void KCoreRepair(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalKCore<DynamicGraph> kcore(*graph);
  time_repair(state, kcore, plain_apply);
}
void KCoreRecompute(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalKCore<DynamicGraph> kcore(*graph);
  for (auto _ : state) kcore.recompute();
}

void PageRankRepair(benchmark::State& state) {
  const auto graph = rmat_graph(true);
  kelvane::BasicIncrementalPageRank<DynamicGraph> pagerank(*graph, 0.85);
  // The graph is directed, so the ring must be as well: here (u, v) and (v, u) count as different
  // edges.
  time_repair(state, pagerank, plain_apply, true);
}
void PageRankRecompute(benchmark::State& state) {
  const auto graph = rmat_graph(true);
  kelvane::BasicIncrementalPageRank<DynamicGraph> pagerank(*graph, 0.85);
  for (auto _ : state) pagerank.recompute(200, 1e-12);
}

void TriangleCountRepair(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  kelvane::BasicIncrementalTriangleCount<DynamicGraph> triangles(*graph);
  time_repair(state, triangles, plain_apply);
}
void TriangleCountConstruction(benchmark::State& state) {
  const auto graph = rmat_graph(false);
  for (auto _ : state) {
    kelvane::BasicIncrementalTriangleCount<DynamicGraph> triangles(*graph);
    benchmark::DoNotOptimize(triangles.value());
  }
}

// Weights 1 to 64; the batches' adds carry fresh weights, so they lower and raise held ones.
void WeightedSSSPRepair(benchmark::State& state) {
  kelvane::WeightedDynamicGraph graph(std::size_t{1} << scale(), false);
  kelvane::WeightedUpdateBatch all;
  std::uint64_t w = 0;
  // The counter cycles the weights: the first pair gets 2, the 63rd gets 64, the 64th gets 1.
  for (const auto& [u, v] : edges()) all.add(u, v, 1 + (++w % 64));
  graph.apply(all);
  kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph> sssp(graph, 0);
  std::vector<kelvane::WeightedUpdateBatch> ring;
  for (const kelvane::UpdateBatch& batch : batch_ring(static_cast<std::size_t>(state.range(0)), false)) {
    kelvane::WeightedUpdateBatch weighted;
    for (const kelvane::EdgeUpdate& update : batch.updates) {
      if (update.kind == kelvane::UpdateKind::add) {
        // The counter runs on from the initial load, so an edge that is removed and added back may
        // return with another weight. The ring therefore restores the edge set but not the first
        // weights; from the second pass on, each pass starts from the same weights.
        weighted.add(update.u, update.v, 1 + (++w % 64));
      } else {
        weighted.remove(update.u, update.v);
      }
    }
    ring.push_back(std::move(weighted));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    sssp.apply(ring[next]);
    next = (next + 1) % ring.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
void WeightedSSSPRecompute(benchmark::State& state) {
  kelvane::WeightedDynamicGraph graph(std::size_t{1} << scale(), false);
  kelvane::WeightedUpdateBatch all;
  std::uint64_t w = 0;
  // Counting from zero as in WeightedSSSPRepair gives both benchmarks the same starting weights.
  for (const auto& [u, v] : edges()) all.add(u, v, 1 + (++w % 64));
  graph.apply(all);
  kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph> sssp(graph, 0);
  for (auto _ : state) sssp.recompute();
}

}  // namespace

// Each Arg becomes state.range(0), the records per batch. The full runs are registered without one
// because they never read it.
#define KELVANE_REPAIR(name) BENCHMARK(name)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond)
KELVANE_REPAIR(BFSRepair);
BENCHMARK(BFSRecompute)->Unit(benchmark::kMillisecond);
KELVANE_REPAIR(ComponentsRepair);
BENCHMARK(ComponentsConstruction)->Unit(benchmark::kMillisecond);
KELVANE_REPAIR(KCoreRepair);
BENCHMARK(KCoreRecompute)->Unit(benchmark::kMillisecond);
KELVANE_REPAIR(PageRankRepair);
BENCHMARK(PageRankRecompute)->Unit(benchmark::kMillisecond);
KELVANE_REPAIR(TriangleCountRepair);
BENCHMARK(TriangleCountConstruction)->Unit(benchmark::kMillisecond);
KELVANE_REPAIR(WeightedSSSPRepair);
BENCHMARK(WeightedSSSPRecompute)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
