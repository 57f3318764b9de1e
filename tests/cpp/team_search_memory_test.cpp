// The searches on a team when its threads cannot allocate: every allocation made on a team's own
// threads is refused while armed (the calling thread, member 0, allocates as usual). The parallel
// shortest-distance search meets std::bad_alloc part-way, with distances half written, and does the
// search again sequentially; the breadth-first search takes all its memory before the team runs, so
// it must meet no refusal at all. The distances must be the sequential ones, and the analysis must
// go on repairing and recomputing as a sequential twin does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "parallel_graphs.hpp"

namespace {

std::atomic<bool> refusing{false};
std::atomic<std::size_t> refused{0};
thread_local bool test_thread = false;

void* allocate_or_refuse(std::size_t size) {
  if (refusing.load(std::memory_order_relaxed) && !test_thread) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Replacement allocation functions; every form pairs malloc with free. The aligned forms stay the
// library's: the searches' member lists are plain vectors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* memory = allocate_or_refuse(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = allocate_or_refuse(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_refuse(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_refuse(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace kelvane {
namespace {

using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;

// Refuses the team threads' allocations for its lifetime, and counts how many it refused.
class RefuseTeamAllocations {
 public:
  RefuseTeamAllocations() {
    test_thread = true;
    refused = 0;
    refusing = true;
  }
  ~RefuseTeamAllocations() { refusing = false; }
  std::size_t count() const { return refused.load(); }
};

class TeamSearchMemory : public ::testing::TestWithParam<bool> {};

// The source is the hub of the skewed part, so every member finds vertices on every wide level.
TEST_P(TeamSearchMemory, BreadthFirstSearchAllocatesNothingOnTheTeamThreads) {
  const UpdateBatch edges = random_graph_batch(21, 13, 60000);
  DynamicGraph twin_graph(0, GetParam());
  twin_graph.apply(edges);
  BasicIncrementalBFS<DynamicGraph> twin(twin_graph, 0);
  DynamicGraph graph(0, GetParam());
  graph.apply(edges);
  std::optional<BasicIncrementalBFS<DynamicGraph>> bfs;
  {
    const RefuseTeamAllocations refuse;
    bfs.emplace(graph, 0, 8);
    ASSERT_EQ(refuse.count(), 0u) << "a team thread allocated during the search";
  }
  ASSERT_EQ(bfs->distances(), twin.distances());
  // Most ids are isolated or in small components: with no fallback fraction, every batch whose
  // removals leave more than one vertex affected falls back to a full search.
  detail::Access::fallback_fraction(*bfs) = 0.0;
  detail::Access::fallback_fraction(twin) = 0.0;
  // Cutting the source from all its neighbours but one moves most distances: a full search on the
  // team inside apply, with the team's allocations refused. Small random batches repair before and after it.
  UpdateBatch cut;
  bool first = true;
  graph.for_each_out_neighbor(0, [&](VertexId w) {
    if (w == 0) return;
    if (!first) cut.remove(0, w, 0);
    first = false;
  });
  const std::vector<UpdateBatch> batches{random_later_batch(70, 13, 200), cut, random_later_batch(72, 13, 200)};
  for (std::size_t round = 0; round < batches.size(); ++round) {
    twin.apply(batches[round]);
    if (round == 1) {
      const RefuseTeamAllocations refuse;
      bfs->apply(batches[round]);
      ASSERT_EQ(refuse.count(), 0u) << "a team thread allocated during the full search";
      // With no fallback fraction the limit is one vertex.
      ASSERT_GT(bfs->affected_count(), 1u) << "the batch took no full search";
    } else {
      bfs->apply(batches[round]);
    }
    ASSERT_EQ(bfs->distances(), twin.distances()) << round;
    ASSERT_EQ(std::vector<VertexId>(bfs->changed_vertices().begin(), bfs->changed_vertices().end()),
              std::vector<VertexId>(twin.changed_vertices().begin(), twin.changed_vertices().end()));
  }
  bfs->recompute_on(8);
  EXPECT_EQ(bfs->distances(), twin.distances());
}

TEST_P(TeamSearchMemory, ShortestDistancesRedoneByDijkstraKeepTheDistances) {
  const UpdateBatch unweighted = random_graph_batch(22, 13, 60000);
  std::mt19937_64 random(5);
  WeightedUpdateBatch edges;
  for (const EdgeUpdate& update : unweighted.updates) edges.add(update.u, update.v, 1 + random() % 100, 0);
  WeightedDynamicGraph twin_graph(0, GetParam());
  twin_graph.apply(edges);
  BasicIncrementalWeightedSSSP<WeightedDynamicGraph> twin(twin_graph, 0);
  WeightedDynamicGraph graph(0, GetParam());
  graph.apply(edges);
  std::optional<BasicIncrementalWeightedSSSP<WeightedDynamicGraph>> sssp;
  {
    const RefuseTeamAllocations refuse;
    sssp.emplace(graph, 0, 8);
    ASSERT_GT(refuse.count(), 0u) << "no member bucket grew: the failure path was not taken";
  }
  ASSERT_EQ(sssp->distances(), twin.distances());
  for (int round = 0; round < 2; ++round) {
    WeightedUpdateBatch batch;
    for (int k = 0; k < (round == 0 ? 20000 : 50); ++k) {
      const auto u = static_cast<VertexId>(random() % 9000);
      const auto v = static_cast<VertexId>(random() % 9000);
      if (random() % 3 == 0) {
        batch.remove(u, v, 0);
      } else {
        batch.add(u, v, 1 + random() % 200, 0);
      }
    }
    twin.apply(batch);
    sssp->apply(batch);
    ASSERT_EQ(sssp->distances(), twin.distances()) << round;
  }
  sssp->recompute_on(3);
  EXPECT_EQ(sssp->distances(), twin.distances());
}

INSTANTIATE_TEST_SUITE_P(Directedness, TeamSearchMemory, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
