// The analyses built on a team against the sequential construction: every observable value equal
// after construction and after later batches applied to both, for every thread count.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;

DynamicGraph graph_for(bool directed, std::uint64_t seed) {
  DynamicGraph graph(0, directed);
  graph.apply(random_graph_batch(seed, 13, 60000));
  return graph;
}

class ParallelAnalyses : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelAnalyses, TriangleCountsMatchAndFollowLaterBatches) {
  DynamicGraph sequential_graph = graph_for(GetParam(), 11);
  IncrementalTriangleCount sequential(sequential_graph);
  ASSERT_GT(sequential.value(), 0u);
  for (const std::size_t threads : thread_counts()) {
    SCOPED_TRACE(threads);
    DynamicGraph graph = graph_for(GetParam(), 11);
    IncrementalTriangleCount parallel(graph, threads);
    EXPECT_EQ(parallel.value(), sequential.value());
    DynamicGraph twin = graph_for(GetParam(), 11);
    IncrementalTriangleCount fresh(twin);
    for (std::uint64_t round = 0; round < 2; ++round) {
      const UpdateBatch batch = random_later_batch(30 + round, 13, 4000);
      parallel.apply(batch);
      fresh.apply(batch);
      EXPECT_EQ(parallel.value(), fresh.value());
    }
  }
}

TEST_P(ParallelAnalyses, BreadthFirstDistancesMatchAndFollowLaterBatches) {
  // A hub of the skewed part, a vertex of a small component, an isolated one and one past the range.
  for (const VertexId source : {VertexId{0}, VertexId{1} << 13, VertexId{(1 << 14) + 5}, VertexId{1u << 20}}) {
    SCOPED_TRACE(source);
    DynamicGraph sequential_graph = graph_for(GetParam(), 12);
    BasicIncrementalBFS<DynamicGraph> sequential(sequential_graph, source);
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      DynamicGraph graph = graph_for(GetParam(), 12);
      BasicIncrementalBFS<DynamicGraph> parallel(graph, source, threads);
      ASSERT_EQ(parallel.distances(), sequential.distances());
      EXPECT_TRUE(detail::Access::scratch_is_clear(parallel));
      if (threads != 3) continue;
      DynamicGraph twin = graph_for(GetParam(), 12);
      BasicIncrementalBFS<DynamicGraph> fresh(twin, source);
      for (std::uint64_t round = 0; round < 3; ++round) {
        // Small batches repair; a large one falls back to a full search, on the analysis's threads.
        const UpdateBatch batch = random_later_batch(50 + round, 13, round == 1 ? 30000 : 200);
        parallel.apply(batch);
        fresh.apply(batch);
        ASSERT_EQ(parallel.distances(), fresh.distances());
      }
      parallel.recompute_on(8);
      EXPECT_EQ(parallel.distances(), fresh.distances());
    }
  }
}

// The unweighted random graph's edges with weights: mostly 1 .. 100, a few zero, a few very large.
WeightedUpdateBatch weighted_batch(const UpdateBatch& edges, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  WeightedUpdateBatch batch;
  for (const EdgeUpdate& update : edges.updates) {
    const std::uint64_t pick = random() % 100;
    const std::uint64_t weight = pick == 0 ? 0 : pick == 1 ? (std::uint64_t{1} << 40) + random() % 1000 : 1 + random() % 100;
    batch.add(update.u, update.v, weight, 0);
  }
  return batch;
}

TEST_P(ParallelAnalyses, WeightedDistancesMatchAndFollowLaterBatches) {
  const WeightedUpdateBatch edges = weighted_batch(random_graph_batch(14, 13, 60000), 3);
  for (const VertexId source : {VertexId{0}, VertexId{1} << 13, VertexId{1u << 20}}) {
    SCOPED_TRACE(source);
    WeightedDynamicGraph sequential_graph(0, GetParam());
    sequential_graph.apply(edges);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> sequential(sequential_graph, source);
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      WeightedDynamicGraph graph(0, GetParam());
      graph.apply(edges);
      BasicIncrementalWeightedSSSP<WeightedDynamicGraph> parallel(graph, source, threads);
      ASSERT_EQ(parallel.distances(), sequential.distances());
      if (threads != 8) continue;
      WeightedDynamicGraph twin(0, GetParam());
      twin.apply(edges);
      BasicIncrementalWeightedSSSP<WeightedDynamicGraph> fresh(twin, source);
      std::mt19937_64 random(source);
      for (int round = 0; round < 3; ++round) {
        // Removals and increases fall back to full runs past the fallback fraction; the rest repair.
        WeightedUpdateBatch batch;
        for (int k = 0; k < (round == 1 ? 20000 : 50); ++k) {
          const auto u = static_cast<VertexId>(random() % 9000);
          const auto v = static_cast<VertexId>(random() % 9000);
          if (random() % 3 == 0) {
            batch.remove(u, v, 0);
          } else {
            batch.add(u, v, 1 + random() % 200, 0);
          }
        }
        parallel.apply(batch);
        fresh.apply(batch);
        ASSERT_EQ(parallel.distances(), fresh.distances()) << round;
      }
      parallel.recompute_on(3);
      EXPECT_EQ(parallel.distances(), fresh.distances());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelAnalyses, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
