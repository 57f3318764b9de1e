// Weighted graph and weighted shortest paths: behaviour under allocation failure (injected through the
// global operator new), the refusal of unaddressable vertex counts, and how much of the graph the
// incremental shortest-path repair reads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <queue>

#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace {

// Allocation number `fail_at` (counted from 1 once armed) throws; with `keep_failing`, so does every
// later one. Requests above 16 GiB always fail, as they would on a machine without that much memory.
struct FailureInjection {
  bool armed = false;
  bool keep_failing = false;
  std::size_t fail_at = 0;
  std::size_t count = 0;
  bool fired = false;
};
FailureInjection injection;

// While armed, the memory check is off: reading its source allocates now and then (by the age of the
// last reading), which would move the count at which allocation `fail_at` lands from run to run.
kelvane::MemoryAvailableSource source_before_arming = nullptr;

void arm(std::size_t fail_at, bool keep_failing) {
  source_before_arming = kelvane::set_memory_available_source(nullptr);
  injection = FailureInjection{true, keep_failing, fail_at, 0, false};
}
void disarm() {
  injection.armed = false;
  kelvane::set_memory_available_source(source_before_arming);
}

}  // namespace

void* operator new(std::size_t size) {
  if (size > (std::size_t{1} << 34)) throw std::bad_alloc();
  if (injection.armed) {
    ++injection.count;
    if (injection.count == injection.fail_at || (injection.keep_failing && injection.count > injection.fail_at)) {
      injection.fired = true;
      throw std::bad_alloc();
    }
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
// Every replacement above allocates with malloc, so every delete frees; GCC sees only free after an
// inlined new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace kelvane {
namespace {

using namespace kelvane::detail;

using Rows = WeightedAdjacency;
using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;

WeightedUpdateBatch random_batch(std::mt19937_64& rng, std::size_t records, VertexId id_bound) {
  WeightedUpdateBatch batch;
  std::uniform_int_distribution<VertexId> vertex(0, id_bound - 1);
  std::uniform_int_distribution<std::uint64_t> weight(0, 9);
  for (std::size_t i = 0; i < records; ++i) {
    const VertexId u = vertex(rng);
    const VertexId v = rng() % 8 == 0 ? u : vertex(rng);
    if (rng() % 4 == 0) {
      batch.remove(u, v);
    } else {
      batch.add(u, v, weight(rng));
    }
  }
  return batch;
}

WeightedDynamicGraph seeded_graph(bool directed) {
  std::mt19937_64 rng(7);
  WeightedDynamicGraph graph(20, directed);
  graph.apply(random_batch(rng, 60, 20));
  return graph;
}

// States after each prefix of the batch's records, the empty prefix first.
std::vector<Rows> prefix_states(const WeightedDynamicGraph& start, const WeightedUpdateBatch& batch) {
  WeightedDynamicGraph graph = start;
  std::vector<Rows> states{Access::adjacency(graph)};
  for (const WeightedEdgeUpdate& update : batch.updates) {
    WeightedUpdateBatch single;
    single.updates.push_back(update);
    graph.apply(single);
    states.push_back(Access::adjacency(graph));
  }
  return states;
}

void expect_mirrored(const WeightedDynamicGraph& graph) {
  if (graph.directed()) return;
  for (VertexId u = 0; u < graph.vertex_count(); ++u) {
    for (const auto& [v, w] : graph.adjacency_map(u)) {
      ASSERT_LT(v, graph.vertex_count());
      EXPECT_EQ(graph.weight(v, u), std::optional<std::uint64_t>(w)) << u << " -> " << v;
    }
  }
}

struct FailureCase {
  bool directed;
  std::size_t records;  // below and above the size from which batches are applied by net change
  bool keep_failing;
  // false where a single failure is absorbed: a failed geometric reservation is retried for exactly
  // the room needed, and a failure on the net-change path falls back to record-by-record application
  bool error_reaches_caller;
};

class GraphAllocationFailure : public ::testing::TestWithParam<FailureCase> {};

// Whichever allocation fails, the graph ends as after some prefix of the records (ids included) with
// the version unchanged, or (when the failure was absorbed) as after all.
TEST_P(GraphAllocationFailure, LeavesAPrefixOfTheRecordsApplied) {
  const FailureCase param = GetParam();
  std::mt19937_64 rng(11);
  const WeightedDynamicGraph start = seeded_graph(param.directed);
  const WeightedUpdateBatch batch = random_batch(rng, param.records, 30);
  const std::vector<Rows> states = prefix_states(start, batch);
  bool saw_failure = false;
  for (std::size_t fail_at = 1;; ++fail_at) {
    WeightedDynamicGraph graph = start;
    bool threw = false;
    arm(fail_at, param.keep_failing);
    try {
      graph.apply(batch);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool fired = injection.fired;
    disarm();
    expect_mirrored(graph);
    if (threw) {
      saw_failure = true;
      EXPECT_EQ(graph.version(), start.version());
      bool is_prefix = false;
      for (const Rows& state : states) is_prefix = is_prefix || state == Access::adjacency(graph);
      EXPECT_TRUE(is_prefix) << "failing allocation " << fail_at;
    } else {
      EXPECT_EQ(graph.version(), start.version() + 1);
      EXPECT_EQ(Access::adjacency(graph), states.back()) << "failing allocation " << fail_at;
    }
    if (!fired) break;
  }
  EXPECT_EQ(saw_failure, param.error_reaches_caller);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, GraphAllocationFailure,
    ::testing::Values(FailureCase{true, 40, false, false}, FailureCase{false, 40, false, false},
                      FailureCase{true, 40, true, true}, FailureCase{false, 40, true, true},
                      FailureCase{true, 300, false, false}, FailureCase{false, 300, false, false},
                      FailureCase{true, 300, true, true}, FailureCase{false, 300, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      const FailureCase& param = param_info.param;
      return std::string(param.directed ? "Directed" : "Undirected") + std::to_string(param.records) +
             (param.keep_failing ? "RecordsEveryLaterAllocationFails" : "RecordsOneAllocationFails");
    });

// Caps the address space at what the process uses now plus `extra` bytes while it lives, so that the
// address space of 2^32 maps cannot be had, as on a machine without it.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(rlim_t extra) {
    getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    rlimit cap = saved_;
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_max, pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra);
    setrlimit(RLIMIT_AS, &cap);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

// Vertex 4294967295 asks for 2^32 maps, whose room cannot be had: the records before it stay.
TEST(GraphAllocationFailure, GrowthThatCannotBeAllocatedKeepsEarlierRecords) {
  for (const std::size_t fillers : {std::size_t{0}, std::size_t{300}}) {
    const AddressSpaceCap cap(rlim_t{1} << 30);
    WeightedDynamicGraph graph(3, false);
    WeightedUpdateBatch batch;
    batch.add(0, 1, 5);
    for (std::size_t i = 1; i <= fillers; ++i) batch.add(1, 2, i);
    batch.add(2, 4294967295u, 1);
    batch.add(0, 2, 9);
    EXPECT_THROW(graph.apply(batch), std::bad_alloc);
    EXPECT_EQ(graph.vertex_count(), 3u);
    EXPECT_EQ(graph.version(), 0u);
    EXPECT_EQ(graph.weight(1, 0), std::optional<std::uint64_t>(5));
    EXPECT_EQ(graph.weight(2, 1), fillers == 0 ? std::nullopt : std::optional<std::uint64_t>(fillers));
    EXPECT_EQ(graph.weight(0, 2), std::nullopt);
    expect_mirrored(graph);
    WeightedUpdateBatch later;
    later.add(0, 2, 4);
    graph.apply(later);
    EXPECT_EQ(graph.weight(2, 0), std::optional<std::uint64_t>(4));
    EXPECT_EQ(graph.version(), 1u);
  }
}

TEST(WeightedGraphConstruction, RefusesCountsNoIdCanAddress) {
  EXPECT_THROW(WeightedDynamicGraph(WeightedDynamicGraph::max_vertices + 1, true), std::length_error);
  EXPECT_NO_THROW(WeightedDynamicGraph(17, false));
}

TEST(SSSPAllocationFailure, DistancesMatchTheGraphAfterTheError) {
  for (const bool directed : {true, false}) {
    for (const std::size_t records : {std::size_t{40}, std::size_t{300}}) {
      std::mt19937_64 rng(5);
      const WeightedUpdateBatch batch = random_batch(rng, records, 30);
      bool saw_failure = false;
      for (std::size_t fail_at = 1;; ++fail_at) {
        WeightedDynamicGraph graph = seeded_graph(directed);
        SSSP sssp(graph, 0);
        bool threw = false;
        arm(fail_at, false);
        try {
          sssp.apply(batch);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const bool fired = injection.fired;
        disarm();
        saw_failure = saw_failure || threw;
        const SSSP fresh(graph, 0);
        EXPECT_EQ(sssp.distances(), fresh.distances()) << "failing allocation " << fail_at;
        if (!fired) break;
      }
      EXPECT_TRUE(saw_failure);
    }
  }
}

// Plain Dijkstra with a std::priority_queue over a copy of the graph's rows.
std::vector<std::uint64_t> reference_distances(const WeightedDynamicGraph& graph, VertexId source) {
  std::vector<std::uint64_t> distances(graph.vertex_count(), SSSP::unreachable);
  if (source >= distances.size()) return distances;
  using Entry = std::pair<std::uint64_t, VertexId>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  distances[source] = 0;
  queue.emplace(0, source);
  while (!queue.empty()) {
    const auto [d, x] = queue.top();
    queue.pop();
    if (d != distances[x]) continue;
    for (const auto& [y, w] : graph.neighbors(x)) {
      if (w <= SSSP::unreachable - d && d + w < distances[y]) {
        distances[y] = d + w;
        queue.emplace(d + w, y);
      }
    }
  }
  return distances;
}

// Every vertex hangs off the source by a heavy edge and is then reached again, and again, by light
// random edges: most heap entries go stale, enough for the heap to be rebuilt without them several
// times in the full run and in incremental repairs.
TEST(SSSPStaleEntries, DroppingThemKeepsTheDistances) {
  for (const bool directed : {false, true}) {
    constexpr VertexId n = 30000;
    std::mt19937_64 rng(directed ? 3 : 4);
    WeightedDynamicGraph graph(n, directed);
    WeightedUpdateBatch batch;
    for (VertexId x = 1; x < n; ++x) batch.add(0, x, 100000 + rng() % 100000);
    for (int i = 0; i < 6 * static_cast<int>(n); ++i) {
      batch.add(static_cast<VertexId>(rng() % n), static_cast<VertexId>(rng() % n), 1 + rng() % 50);
    }
    graph.apply(batch);
    SSSP sssp(graph, 0);
    EXPECT_EQ(sssp.distances(), reference_distances(graph, 0));
    for (int round = 0; round < 3; ++round) {
      WeightedUpdateBatch lighter;
      for (VertexId x = 1; x < n; x += 2) lighter.add(0, x, 50000 - 1000 * round + rng() % 1000);
      sssp.apply(lighter);
      EXPECT_EQ(sssp.distances(), reference_distances(graph, 0)) << round;
    }
  }
}

// The graph interface the analysis needs, counting the adjacency maps it reads.
class CountingGraph {
 public:
  CountingGraph(std::size_t vertices, bool directed) : graph_(vertices, directed) {}
  std::size_t vertex_count() const { return graph_.vertex_count(); }
  bool directed() const { return graph_.directed(); }
  std::uint64_t version() const { return graph_.version(); }
  WeightedDynamicGraph::AdjacencyMap adjacency_map(VertexId u) const {
    ++reads;
    return graph_.adjacency_map(u);
  }
  void apply(const WeightedUpdateBatch& batch) { graph_.apply(batch); }

  mutable std::size_t reads = 0;

 private:
  WeightedDynamicGraph graph_;
};

struct RepairCase {
  const char* name;
  bool directed;
  UpdateKind kind;
  VertexId u;
  VertexId v;
  std::uint64_t weight;
  bool full_when_following;  // on an analysis that has seen every change of its graph
  bool full_when_stale;      // after a batch applied to the graph behind its back
  // A directed repair of a lengthened shortest-path edge reads every row once, in place of a full run.
  bool reads_every_row_when_following = false;
};

class SSSPRepairReads : public ::testing::TestWithParam<std::tuple<RepairCase, bool>> {};

// A path 0 - 1 - ... - 999 of weight-2 edges and a bypass 0 - 4 of weight 5000, source 0, directed
// (towards higher ids) or undirected. A change that cannot lengthen a shortest path reads a handful of
// maps, and so does one with a small affected set; a full run reads every map. A stale analysis runs
// in full for every removal and increase, as defined.
TEST_P(SSSPRepairReads, OnlyFullRunsReadTheWholeGraph) {
  const auto [param, stale] = GetParam();
  constexpr VertexId n = 1000;
  CountingGraph graph(n, param.directed);
  WeightedUpdateBatch path;
  for (VertexId x = 0; x + 1 < n; ++x) path.add(x, x + 1, 2);
  path.add(0, 4, 5000);
  graph.apply(path);
  BasicIncrementalWeightedSSSP<CountingGraph> sssp(graph, 0);
  EXPECT_TRUE(Access::follows_graph(sssp));
  if (stale) {
    WeightedUpdateBatch behind;
    behind.add(999, 0, 1000000);  // changes no distance, but the analysis cannot know
    graph.apply(behind);
    EXPECT_FALSE(Access::follows_graph(sssp));
  }
  WeightedUpdateBatch batch;
  batch.updates.push_back(WeightedEdgeUpdate{param.u, param.v, param.weight, param.kind, 0});
  graph.reads = 0;
  sssp.apply(batch);
  const bool full = stale ? param.full_when_stale : param.full_when_following;
  EXPECT_EQ(sssp.last_full_run(), full);
  const std::size_t reads = graph.reads;
  BasicIncrementalWeightedSSSP<CountingGraph> fresh(graph, 0);
  EXPECT_EQ(sssp.distances(), fresh.distances());
  // A full run, like the directed pass, reads the row of every vertex that has a path.
  const auto reached = static_cast<std::size_t>(std::count_if(
      fresh.distances().begin(), fresh.distances().end(), [](std::uint64_t d) { return d != SSSP::unreachable; }));
  EXPECT_GE(reached, n - 10);
  if (full || (!stale && param.reads_every_row_when_following)) {
    EXPECT_GE(reads, reached);
  } else {
    EXPECT_LE(reads, 40u);
  }
  EXPECT_EQ(Access::follows_graph(sssp), !stale || full);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SSSPRepairReads,
    ::testing::Combine(
        ::testing::Values(RepairCase{"ShortcutToTheEnd", true, UpdateKind::add, 500, 999, 1, false, false},
                          RepairCase{"EqualWeight", true, UpdateKind::add, 998, 999, 2, false, false},
                          RepairCase{"LowerWeight", true, UpdateKind::add, 998, 999, 1, false, false},
                          RepairCase{"UselessEdge", true, UpdateKind::add, 999, 0, 1, false, false},
                          // 996 vertices downstream: past the fallback limit.
                          RepairCase{"HigherTightWeight", true, UpdateKind::add, 3, 4, 3, true, true},
                          RepairCase{"TightRemoval", true, UpdateKind::remove, 3, 4, 0, true, true},
                          RepairCase{"RemovalOfMissingEdge", true, UpdateKind::remove, 4, 3, 0, false, true},
                          RepairCase{"LooseRemoval", true, UpdateKind::remove, 0, 4, 0, false, true},
                          RepairCase{"HigherLooseWeight", true, UpdateKind::add, 0, 4, 6000, false, true},
                          RepairCase{"TightRemovalNearTheEnd", true, UpdateKind::remove, 995, 996, 0, false, true,
                                     true},
                          RepairCase{"HigherTightWeightNearTheEnd", true, UpdateKind::add, 995, 996, 3, false,
                                     true, true},
                          RepairCase{"UndirectedNearTheEnd", false, UpdateKind::remove, 995, 996, 0, false, true},
                          RepairCase{"UndirectedHigherNearTheEnd", false, UpdateKind::add, 996, 995, 9, false, true},
                          RepairCase{"UndirectedLooseRemoval", false, UpdateKind::remove, 4, 0, 0, false, true},
                          // 996 vertices lose their path: past the fallback limit.
                          RepairCase{"UndirectedNearTheSource", false, UpdateKind::remove, 3, 4, 0, true, true}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RepairCase, bool>>& param_info) {
      return std::string(std::get<0>(param_info.param).name) + (std::get<1>(param_info.param) ? "Stale" : "");
    });

// A grid of side x side vertices, weights 1 to max_weight, undirected or directed both ways apart.
WeightedDynamicGraph weighted_grid(VertexId side, std::uint64_t max_weight, bool directed, std::mt19937_64& rng) {
  WeightedDynamicGraph graph(std::size_t{side} * side, directed);
  WeightedUpdateBatch batch;
  for (VertexId x = 0; x < side * side; ++x) {
    if (x % side + 1 < side) batch.add(x, x + 1, 1 + rng() % max_weight);
    if (x + side < side * side) batch.add(x, x + side, 1 + rng() % max_weight);
    if (directed && x % side + 1 < side) batch.add(x + 1, x, 1 + rng() % max_weight);
    if (directed && x + side < side * side) batch.add(x + side, x, 1 + rng() % max_weight);
  }
  graph.apply(batch);
  return graph;
}

// Removals and raises of tight and loose edges, lowered weights and new edges (a few past the range).
WeightedUpdateBatch mixed_batch(const WeightedDynamicGraph& graph, const std::vector<std::uint64_t>& distances,
                                std::size_t records, bool lengthen_only, std::mt19937_64& rng) {
  WeightedUpdateBatch batch;
  const auto n = static_cast<VertexId>(graph.vertex_count());
  while (batch.updates.size() < records) {
    const VertexId u = static_cast<VertexId>(rng() % n);
    const auto row = graph.neighbors(u);
    if (row.empty()) continue;
    const auto [v, w] = row[rng() % row.size()];
    const bool tight = distances[u] != SSSP::unreachable && distances[u] + w == distances[v];
    if (rng() % 2 == 0 && !tight) continue;  // half of the changes hit shortest-path edges
    switch (lengthen_only ? rng() % 2 : rng() % 4) {
      case 0:
        batch.remove(u, v);
        break;
      case 1:
        batch.update(u, v, w + 1 + rng() % 5);
        break;
      case 2:
        batch.update(u, v, rng() % (w + 1));
        break;
      default:
        batch.add(u, static_cast<VertexId>(rng() % (n + 2)), 1 + rng() % 9);
    }
  }
  return batch;
}

// Streams of mixed batches on grids, undirected and directed: after every batch the distances equal a
// plain Dijkstra's. Undirected batches that only remove or raise weights affect exactly the vertices
// whose distance rises: the affected set is the smallest one.
TEST(SSSPRepairStreams, MatchAPlainDijkstraAfterEveryBatch) {
  for (const bool directed : {false, true}) {
    for (const std::size_t records : {std::size_t{1}, std::size_t{10}, std::size_t{80}}) {
      std::mt19937_64 rng(records + (directed ? 100 : 0));
      WeightedDynamicGraph graph = weighted_grid(30, 9, directed, rng);
      SSSP sssp(graph, 465);
      std::size_t local = 0;
      std::size_t affected = 0;
      for (int step = 0; step < 60; ++step) {
        const bool lengthen_only = step % 3 == 0;
        const std::vector<std::uint64_t> before = sssp.distances();
        sssp.apply(mixed_batch(graph, before, records, lengthen_only, rng));
        const std::vector<std::uint64_t> expected = reference_distances(graph, 465);
        ASSERT_EQ(sssp.distances(), expected) << step;
        ASSERT_TRUE(Access::follows_graph(sssp));
        local += sssp.last_full_run() ? 0 : 1;
        affected += sssp.last_affected();
        if (!directed && lengthen_only && !sssp.last_full_run()) {
          std::size_t risen = 0;
          for (std::size_t x = 0; x < before.size(); ++x) risen += expected[x] > before[x] ? 1 : 0;
          EXPECT_EQ(sssp.last_affected(), risen) << step;
        }
      }
      EXPECT_GT(local, 10u) << records;
      EXPECT_GT(affected, 20u) << records;
    }
  }
}

// Weights up to 2^61 on a 30 x 30 grid: paths from the middle pass the cap (those vertices are
// unreachable), queued keys spread over the top bits, and lowered or added edges bring small ones.
TEST(SSSPRepairStreams, WeightsNearTheCapMatchAPlainDijkstra) {
  for (const bool directed : {false, true}) {
    for (const std::size_t records : {std::size_t{10}, std::size_t{80}}) {
      std::mt19937_64 rng(records + (directed ? 300 : 200));
      WeightedDynamicGraph graph = weighted_grid(30, std::uint64_t{1} << 61, directed, rng);
      SSSP sssp(graph, 465);
      std::size_t unreachable = 0;
      for (const std::uint64_t d : sssp.distances()) unreachable += d == SSSP::unreachable ? 1 : 0;
      EXPECT_GT(unreachable, 0u);
      std::size_t local = 0;
      for (int step = 0; step < 40; ++step) {
        sssp.apply(mixed_batch(graph, sssp.distances(), records, step % 3 == 0, rng));
        ASSERT_EQ(sssp.distances(), reference_distances(graph, 465)) << step;
        local += sssp.last_full_run() ? 0 : 1;
      }
      EXPECT_GT(local, 10u) << records;
    }
  }
}

//   0 --1-- 1 --0-- 2 --0-- 3      source 0; removing 0 - 1 leaves 1 and 3 their distance 1
//    \______1______/                through 2, reached over zero-weight edges within one level
//   (and a path 0 - 4 - ... - 99 of weight 1, so that the repair stays below its fallback limit)
TEST(SSSPRepairStreams, ZeroWeightEdgesCarrySupportWithinALevel) {
  WeightedDynamicGraph graph(100, false);
  WeightedUpdateBatch edges;
  edges.add(0, 4, 1);
  for (VertexId x = 4; x + 1 < 100; ++x) edges.add(x, x + 1, 1);
  edges.add(0, 1, 1);
  edges.add(1, 2, 0);
  edges.add(2, 3, 0);
  edges.add(0, 2, 1);
  graph.apply(edges);
  SSSP sssp(graph, 0);
  WeightedUpdateBatch removal;
  removal.remove(0, 1);
  sssp.apply(removal);
  EXPECT_FALSE(sssp.last_full_run());
  EXPECT_EQ(sssp.last_affected(), 0u);
  EXPECT_EQ(sssp.distances(), reference_distances(graph, 0));
  EXPECT_EQ(sssp.distances()[3], 1u);
  WeightedUpdateBatch cut;
  cut.remove(0, 2);
  sssp.apply(cut);
  EXPECT_FALSE(sssp.last_full_run());
  EXPECT_EQ(sssp.last_affected(), 3u);
  EXPECT_EQ(sssp.distances(), reference_distances(graph, 0));
  EXPECT_EQ(sssp.distances()[3], SSSP::unreachable);
}

// The weighted graph that fails part-way through a batch as a graph out of memory does: the first
// fail_after records stay applied, the next one throws, and the version does not move.
class FailingWeightedGraph {
 public:
  explicit FailingWeightedGraph(WeightedDynamicGraph start) : inner(std::move(start)) {}
  std::size_t vertex_count() const { return inner.vertex_count(); }
  bool directed() const { return inner.directed(); }
  std::uint64_t version() const { return inner.version(); }
  WeightedDynamicGraph::AdjacencyMap adjacency_map(VertexId u) const { return inner.adjacency_map(u); }
  void apply(const WeightedUpdateBatch& batch) {
    if (batch.updates.size() <= fail_after) {
      inner.apply(batch);
      return;
    }
    const std::uint64_t version = inner.version();
    for (std::size_t i = 0; i < fail_after; ++i) {
      WeightedUpdateBatch single;
      single.updates.push_back(batch.updates[i]);
      inner.apply(single);
    }
    detail::Access::current_version(inner) = version;
    throw std::bad_alloc();
  }

  WeightedDynamicGraph inner;
  std::size_t fail_after = static_cast<std::size_t>(-1);
};

TEST(SSSPRepairStreams, AGraphFailingPartWayLeavesTheDistancesOfTheRecordsItKept) {
  for (const bool directed : {false, true}) {
    std::mt19937_64 rng(directed ? 11 : 12);
    const WeightedDynamicGraph start = weighted_grid(12, 5, directed, rng);
    WeightedDynamicGraph copy = start;
    const SSSP before(copy, 70);
    const WeightedUpdateBatch batch = mixed_batch(start, before.distances(), 30, false, rng);
    for (std::size_t fail_after = 0; fail_after <= batch.updates.size(); ++fail_after) {
      FailingWeightedGraph graph(start);
      BasicIncrementalWeightedSSSP<FailingWeightedGraph> sssp(graph, 70);
      graph.fail_after = fail_after;
      EXPECT_EQ(fail_after < batch.updates.size(), [&] {
        try {
          sssp.apply(batch);
        } catch (const std::bad_alloc&) {
          return true;
        }
        return false;
      }());
      EXPECT_EQ(sssp.distances(), reference_distances(graph.inner, 70)) << fail_after;
      graph.fail_after = static_cast<std::size_t>(-1);
      sssp.apply(mixed_batch(graph.inner, sssp.distances(), 5, false, rng));
      EXPECT_EQ(sssp.distances(), reference_distances(graph.inner, 70)) << fail_after;
    }
  }
}

// A graph type of one's own without version(): the analysis cannot tell whether it has seen every
// change, so every batch takes the defined path.
class VersionlessGraph {
 public:
  explicit VersionlessGraph(WeightedDynamicGraph start) : inner(std::move(start)) {}
  std::size_t vertex_count() const { return inner.vertex_count(); }
  bool directed() const { return inner.directed(); }
  WeightedDynamicGraph::AdjacencyMap adjacency_map(VertexId u) const { return inner.adjacency_map(u); }
  void apply(const WeightedUpdateBatch& batch) { inner.apply(batch); }
  WeightedDynamicGraph inner;
};

TEST(SSSPRepairStreams, AGraphWithoutVersionsTakesTheDefinedPath) {
  std::mt19937_64 rng(13);
  VersionlessGraph graph(weighted_grid(10, 5, false, rng));
  BasicIncrementalWeightedSSSP<VersionlessGraph> sssp(graph, 0);
  EXPECT_FALSE(Access::follows_graph(sssp));
  for (int step = 0; step < 10; ++step) {
    const WeightedUpdateBatch batch = mixed_batch(graph.inner, sssp.distances(), 4, step % 2 == 0, rng);
    bool lengthens = false;
    for (const WeightedEdgeUpdate& update : batch.updates) {
      const auto held = graph.inner.weight(update.u, update.v);
      lengthens = lengthens || update.kind == UpdateKind::remove || (held && *held < update.weight);
    }
    sssp.apply(batch);
    EXPECT_EQ(sssp.last_full_run(), lengthens);
    EXPECT_EQ(sssp.distances(), reference_distances(graph.inner, 0));
  }
}

//   0 --0--> 1 --1--> 2      source 0; 1 -> 0 (weight 0) is tight too. One batch removes 1 -> 0, which
//    \______1______^         makes the source a candidate, and raises 1 -> 2: vertex 2 then hangs on
//                            the source's own edge 0 -> 2 (and 17 idle vertices keep the repair local)
TEST(SSSPRepairStreams, ADirectedRepairReadsTheSourcesEdgesWhenTheSourceIsACandidate) {
  WeightedDynamicGraph graph(20, true);
  WeightedUpdateBatch edges;
  edges.add(0, 1, 0);
  edges.add(1, 0, 0);
  edges.add(1, 2, 1);
  edges.add(0, 2, 1);
  graph.apply(edges);
  SSSP sssp(graph, 0);
  WeightedUpdateBatch batch;
  batch.remove(1, 0);
  batch.update(1, 2, 4);
  sssp.apply(batch);
  EXPECT_FALSE(sssp.last_full_run());
  EXPECT_EQ(sssp.distances(), reference_distances(graph, 0));
  EXPECT_EQ(sssp.distances()[2], 1u);
}

// A repair that moves more distances than the change log sorts by comparison: source in the middle of
// a path, so the settle writes both halves alternately; the changed vertices still come ascending.
TEST(SSSPRepairStreams, TheChangedVerticesOfALargeRepairComeAscending) {
  constexpr VertexId n = 20000;
  WeightedDynamicGraph graph(n, false);
  WeightedUpdateBatch path;
  for (VertexId x = 0; x + 1 < n; ++x) path.add(x, x + 1, 2);
  graph.apply(path);
  SSSP sssp(graph, n / 2);
  // Two edges beside the source lowered (both halves move), then one a quarter of the way raised.
  for (const bool lower : {true, false}) {
    const std::vector<std::uint64_t> before = sssp.distances();
    WeightedUpdateBatch change;
    if (lower) {
      change.update(n / 2 - 1, n / 2, 1);
      change.update(n / 2, n / 2 + 1, 1);
    } else {
      change.update(n / 4, n / 4 + 1, 7);
    }
    sssp.apply(change);
    EXPECT_FALSE(sssp.last_full_run());
    EXPECT_EQ(sssp.distances(), reference_distances(graph, n / 2));
    std::vector<VertexId> moved;
    for (VertexId x = 0; x < n; ++x) {
      if (sssp.distances()[x] != before[x]) moved.push_back(x);
    }
    EXPECT_GT(moved.size(), 4096u);
    const auto changed = sssp.changed_vertices();
    EXPECT_EQ(std::vector<VertexId>(changed.begin(), changed.end()), moved);
  }
}

}  // namespace
}  // namespace kelvane
